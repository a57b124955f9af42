#include "MainFramePopups.h"

#include "BalloonView.h"
#include "CommonErrorPopup.h"
#include "ConfirmContinueView.h"
#include "ConfirmExitView.h"
#include "ConfirmPresenter.h"
#include "ForceClosePresenter.h"
#include "ForceCloseView.h"
#include "HtmlDialog.h"
#include "GetTextLocalizer.h"
#include "InstallationFatalErrorPresenter.h"
#include "InstallationFatalErrorView.h"
#include "Log.h"
#include "MainFrame.h"
#include "ViewHolderImpl.h"

#include <winsim/strings.h>

#include <atomic>
#include <chrono>
#include <future>

namespace VeldInstaller {

namespace {

std::atomic_flag fatalShown = ATOMIC_FLAG_INIT;

template <class View>
int AskWith(const wchar_t* page, std::shared_ptr<GuiFramework::IView> owner) {
  SetMainFrameOverlay(true);
  auto view = std::make_shared<View>(page, ViewHolderImpl::Instance().GetContext());
  GuiFramework::HtmlDialog<View, ConfirmPresenter> dialog(owner, view);
  dialog.DoModal();
  SetMainFrameOverlay(false);
  return dialog.GetPresenter()->GetAnswer();
}

std::shared_ptr<GuiFramework::IView> MainOwner() { return ViewHolderImpl::Instance().GetMainFrameView(); }

int AskForceClose() {
  SetMainFrameOverlay(true);
  auto view = std::make_shared<ForceCloseView>(L"ui/popup-force-close.htm", ViewHolderImpl::Instance().GetContext());
  GuiFramework::HtmlDialog<ForceCloseView, ForceClosePresenter> dialog(MainOwner(), view);
  dialog.DoModal();
  SetMainFrameOverlay(false);
  return dialog.GetPresenter()->GetResult();
}

}  // namespace

void SetMainFrameOverlay(bool on) {
  ViewHolderImpl& holder = ViewHolderImpl::Instance();
  if (!holder.IsInitialized()) return;
  if (auto frame = holder.GetMainFrame()) frame->SetOverlay(on);
}

int ShowExitSetupPopup() { return AskWith<ConfirmExitView>(L"ui/popup-exit-setup.htm", MainOwner()); }

int ShowContinueInstallingPopup() {
  return AskWith<ConfirmContinueView>(L"ui/popup-continue-installing.htm", MainOwner());
}

int ShowContinueInBackgroundPopup() {
  std::shared_ptr<GuiFramework::IView> owner;
  if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) owner = frame->GetBalloonView();
  return AskWith<ConfirmContinueView>(L"ui/popup-continue-in-background.htm", owner);
}

int ShowContinueRemovingPopup() { return AskWith<ConfirmContinueView>(L"ui/popup-continue-removing.htm", MainOwner()); }

int ShowContinueModifyingPopup() {
  return AskWith<ConfirmContinueView>(L"ui/popup-continue-modifying.htm", MainOwner());
}

int ShowContinueRepairingPopup() {
  return AskWith<ConfirmContinueView>(L"ui/popup-continue-repairing.htm", MainOwner());
}

int ShowForceClosePopup() {
  ViewHolderImpl& holder = ViewHolderImpl::Instance();
  auto frame = holder.GetMainFrameView();
  if (!frame) return -1;
  if (!frame->IsInvokeRequired()) return AskForceClose();
  // A window belongs to the thread that runs its messages: the worker hands the question over.
  auto answer = std::make_shared<std::promise<int>>();
  std::future<int> answered = answer->get_future();
  frame->Invoke([answer] { answer->set_value(AskForceClose()); });
  while (answered.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    // The window went without asking: nobody answered.
    if (!holder.IsAlive() || !IsWindow(frame->GetHwnd())) return -1;
  }
  try {
    return answered.get();
  } catch (const std::exception&) {
    return -1;
  }
}

void ShowCommonErrorPopupBase(const std::wstring& message, bool fitToOwner) {
  ShowCommonErrorPopup(message, fitToOwner, false);
}

int ShowInstallationFatalErrorPopup(const std::string& detail, int64_t code) {
  if (fatalShown.test_and_set()) return -1;
  LOG_RECORD(Log::Level::Error, L"inst") << "Fatal error " << code << ": " << detail;
  ViewHolderImpl& holder = ViewHolderImpl::Instance();
  if (!holder.IsInitialized()) {
    // Before the main window exists there is no page to show it on and no window to end.
    ShowCommonErrorPopup(__getttext_translate("Server is unavailable or connection is lost. Please, check your "
                                              "firewall and security settings and try again later. Error code: ") +
                             std::to_wstring(code),
                         true, false);
    return 0;
  }
  SetMainFrameOverlay(true);
  auto view = std::make_shared<InstallationFatalErrorView>(L"ui/popup-common-error.htm", holder.GetContext());
  // Closing it ends the installer (its presenter closes the main window).
  GuiFramework::HtmlDialog<InstallationFatalErrorView, InstallationFatalErrorPresenter> dialog(MainOwner(), view);
  view->SetError(static_cast<uint64_t>(code), winsim::FromUtf8(detail));
  dialog.DoModal();
  SetMainFrameOverlay(false);
  return 0;
}

}  // namespace VeldInstaller
