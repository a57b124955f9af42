#include "ClosePresenter.h"

#include "ComInitializer.h"
#include "DetachedWork.h"
#include "ExtraMode.h"
#include "InstallerSettingsImpl.h"
#include "Log.h"
#include "MainFramePopups.h"
#include "MsiPackageQueries.h"
#include "OptionsImpl.h"
#include "RunningAppChecker.h"
#include "ViewHolderImpl.h"

#include <boost/chrono.hpp>

#include <memory>

#include <atomic>

namespace VeldInstaller {

using Options::ExtraMode_t;

struct ClosePresenter::State {
  std::atomic<ICloseView*> view{nullptr};
  std::atomic<bool> stopping{false};
  AppCloser closer;
};

namespace {

AppCloser RealCloser() {
  AppCloser closer;
  closer.killApp = [](int kind) { return RunningAppChecker::KillApp(kind); };
  closer.isAppRunning = [] { return RunningAppChecker::IsAppRunning(); };
  // The product is forced closed only on the user's answer to the forced-close question.
  closer.stopUserApps = [] { return StopUserApps([] { return ShowForceClosePopup(); }); };
  return closer;
}

void HideLoader(ICloseView* view) {
  if (view) view->HideWaitLoader();
}

}  // namespace

ClosePresenter::ClosePresenter() : state_(std::make_shared<State>()) { state_->closer = RealCloser(); }

ClosePresenter::~ClosePresenter() {
  Stop();
  // A worker waiting for the forced-close answer may need the GUI thread that runs this: it is
  // given a while and then left to end on its own, with the state it shares.
  if (worker_.joinable() && !worker_.try_join_for(boost::chrono::seconds(15))) worker_.detach();
}

void ClosePresenter::SetView(ICloseView* view) {
  state_->view.store(view);
  SetPageView(view);
}

void ClosePresenter::Stop() {
  state_->stopping.store(true);
  state_->view.store(nullptr);
  SetPageView(nullptr);
}

void ClosePresenter::SetCloser(AppCloser closer) { state_->closer = std::move(closer); }

void ClosePresenter::StopAppsAndContinue(bool autoClose, const std::vector<int>& kinds) {
  if (worker_.joinable()) worker_.detach();
  std::shared_ptr<State> state = state_;
  // May be left to end on its own (see the destructor); the end of the run waits for it.
  worker_ = boost::thread([state, autoClose, kinds, running = std::make_shared<DetachedWork::Scope>()] {
    Work(state, autoClose, kinds);
  });
}

bool ClosePresenter::WaitForWorker(int milliseconds) {
  return !worker_.joinable() || worker_.try_join_for(boost::chrono::milliseconds(milliseconds));
}

void ClosePresenter::Work(const std::shared_ptr<State>& state, bool autoClose, const std::vector<int>& kinds) {
  try {
    if (autoClose) {
      for (int kind : kinds) state->closer.killApp(kind);
      if (state->closer.isAppRunning()) {
        bool stays = false;
        {
          WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
          stays = state->closer.stopUserApps();
        }
        if (stays) {
          HideLoader(state->view.load());
          return;
        }
      }
    }
    ICloseView* view = state->view.load();
    if (!view || state->stopping.load()) return;
    if (!view->IsInvokeRequired()) {
      RunContinuation(state, autoClose);
    } else {
      view->Invoke([state, autoClose] { RunContinuation(state, autoClose); });
    }
  } catch (const std::exception& e) {
    // The user stays on the page and may try again.
    LOG_RECORD_F(Log::Level::Error, L"inst", "Work") << "Closing applications failed: " << e.what();
    HideLoader(state->view.load());
  } catch (...) {
    LOG_RECORD_F(Log::Level::Error, L"inst", "Work") << "Closing applications failed!";
    HideLoader(state->view.load());
  }
}

void ClosePresenter::Continue(bool autoClose) { RunContinuation(state_, autoClose); }

CloseContinuation ClosePresenter::ChooseContinuation(int mode, const std::string& currentPage, bool autoClose,
                                                     const std::function<bool()>& uninstallWelcomeDue) {
  if (mode == ExtraMode_t::AutoUpdate) return {CloseContinuation::MoveToTray, "", autoClose};
  if (currentPage == "popup-silent.htm") return {CloseContinuation::DoInstall, "", true};
  if (currentPage == "custom-setup.htm")
    return {CloseContinuation::ShowView, mode == ExtraMode_t::Modify ? "modifing.htm" : "removing.htm", autoClose};
  if (mode == ExtraMode_t::Remove) return {CloseContinuation::ShowView, "removing.htm", autoClose};
  if (mode == ExtraMode_t::Repair) return {CloseContinuation::ShowView, "repairing.htm", autoClose};
  if (mode == ExtraMode_t::Modify) return {CloseContinuation::ShowView, "custom-setup.htm", autoClose};
  if (uninstallWelcomeDue && uninstallWelcomeDue())
    return {CloseContinuation::ShowView, "uninstall-welcome.htm", autoClose};
  return {CloseContinuation::DoInstall, "", autoClose};
}

void ClosePresenter::RunContinuation(const std::shared_ptr<State>& state, bool autoClose) {
  ViewHolderImpl& holder = ViewHolderImpl::Instance();
  const int mode = Options::OptionsImpl::Instance().GetExtraMode();
  if (state->stopping.load()) return;
  if (autoClose) holder.StartBackgroundCheck();
  if (state->stopping.load()) return;
  if (mode == ExtraMode_t::AutoUpdate) {
    holder.MoveToTray(autoClose);
    return;
  }
  if (state->stopping.load()) return;
  const std::string page = holder.GetCurrentPage();
  const CloseContinuation next = ChooseContinuation(mode, page, autoClose, [] {
    return InstallerSettingsImpl::Instance().IsConfigIdChanged() && IsMainModuleInstalled() &&
           Options::OptionsImpl::Instance().WaitForProcessingMSIs();
  });
  switch (next.kind) {
    case CloseContinuation::MoveToTray:
      holder.MoveToTray(next.checkRunning);
      break;
    case CloseContinuation::ShowView:
      holder.ShowView(next.page, next.checkRunning);
      break;
    case CloseContinuation::DoInstall:
      if (page == "popup-silent.htm") {
        try {
          LOG_RECORD_F(Log::Level::Debug, L"inst", "operator ()") << "DoInstall";
        } catch (...) {
        }
      }
      holder.DoInstall(next.checkRunning);
      break;
  }
}

void ClosePresenter::OnBack() {
  ViewHolderImpl& holder = ViewHolderImpl::Instance();
  holder.StartBackgroundCheck();
  holder.ShowView(holder.GetPreviousPage(), false);
}

}  // namespace VeldInstaller
