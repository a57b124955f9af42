#include "MainFrame.h"

#include "InstallerTrayView.h"

#include "AutoUpdater.h"

#include "IRevorWrapper.h"
#include "InstallerSettingsImpl.h"

#include "BalloonView.h"
#include "PopupTrayPresenter.h"
#include "CVeldInstallerComModule.h"
#include "CommandLineArgs.h"
#include "ExtraMode.h"
#include "InstallPresenter.h"
#include "InstallView.h"
#include "GetTextLocalizer.h"
#include "IMainFarmeSubViewStoppable.h"
#include "Log.h"
#include "MainFramePopups.h"
#include "OptionsImpl.h"
#include "FeatureMaker.h"
#include "InstallerCopyServices.h"
#include "ScopeGuard.h"
#include "StatImpl.h"
#include "ViewHolderImpl.h"

#include <winsim/comserver.h>
#include <winsim/strings.h>

#include <boost/algorithm/string/replace.hpp>

namespace VeldInstaller {

using Options::ExtraMode_t;

namespace {

const char* BalloonPage(Balloon_t kind) {
  switch (kind) {
    case Balloon_t::Progress:
    case Balloon_t::Failed: return "ui/popup-silent.htm";
    case Balloon_t::AutoUpdate: return "ui/popup-auto-update.htm";
    case Balloon_t::Interrupted: return "ui/popup-interrupted.htm";
    default: return nullptr;
  }
}

const wchar_t* ErrorTitle(ExtraMode_t mode) {
  switch (mode) {
    case ExtraMode_t::Update:
    case ExtraMode_t::AutoUpdate: return L"Update Error.";
    case ExtraMode_t::Repair: return L"Repair Error.";
    case ExtraMode_t::Modify: return L"Modify Error.";
    case ExtraMode_t::Remove: return L"Uninstall Error.";
    default: return L"Installation Error.";
  }
}

}  // namespace

MainFrame::MainFrame(const std::wstring& pagePath, const GuiFramework::ViewContext& context)
    : BaseCompositeView(pagePath, context) {
  // The window keeps an interactive run's server alive while clients come and go. A server that
  // COM started is held only once it has accepted a request; without one it ends with its client.
  if (!CommandLineArgs::Instance().HasSwitch(L"-Embedding")) HoldServer();
  ToggleSysMenuStyle();
  exitStrategy_ = std::make_shared<GuiFramework::SendExitStrategy>(this);
  AddMessageFilter(exitStrategy_);
  if (HWND hwnd = HtmlView::GetHwnd()) {
    // The global script features (evaluation only) stay: this window runs no scripts that need
    // files, sockets or system information, and it may run elevated.
    HICON small = LoadIconW(context.instance, MAKEINTRESOURCEW(501));
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(small));
  }
}

MainFrame::~MainFrame() {
  if (exitStrategy_) exitStrategy_->TargetView = nullptr;
  if (holdsServer_.exchange(false)) CVeldInstallerComModule::Instance().Unlock();
}

LRESULT MainFrame::WndProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  LRESULT result = BaseCompositeView::WndProc(msg, wParam, lParam);
  // The window's end is the interactive run's end: the server's last hold goes with it.
  if (msg == WM_DESTROY && holdsServer_.exchange(false)) CVeldInstallerComModule::Instance().Unlock();
  return result;
}

void MainFrame::HoldServer() {
  // A window that has gone holds nothing any more.
  if (!IsWindow(HtmlView::GetHwnd())) return;
  if (!holdsServer_.exchange(true)) CVeldInstallerComModule::Instance().Lock();
}

void MainFrame::SetInstallView(std::weak_ptr<InstallView> view) {
  std::lock_guard<std::mutex> guard(refsLock_);
  installView_ = std::move(view);
}

void MainFrame::Invoke(std::function<void()> function) {
  InvokeAsync([function] {
    if (function) function();
  });
}

void MainFrame::EnableClose(bool enable) {
  if (HtmlView::IsInvokeRequired()) {
    InvokeAsync([this, enable] { EnableClose(enable); });
    return;
  }
  Select(".close-btn").SetState(STATE_DISABLED, !enable);
}

void MainFrame::Show(bool show) { ShowWindow(HtmlView::GetHwnd(), show ? SW_SHOW : SW_HIDE); }

void MainFrame::Minimize(bool minimize) { ShowWindow(HtmlView::GetHwnd(), minimize ? SW_MINIMIZE : SW_RESTORE); }

void MainFrame::ShowLogo() { Select(".main-container").RemoveAttribute("no-logo"); }

void MainFrame::HideLogo() { Select(".main-container").SetAttribute("no-logo", L""); }

void MainFrame::SetTopTextRole(const std::wstring& role) {
  if (HtmlView::IsInvokeRequired()) {
    InvokeAsync([this, role] { SetTopTextRole(role); });
    return;
  }
  cppQuery::ElementSet text = Select(".top-text");
  text.RemoveAttribute("role");
  if (!role.empty()) text.SetAttribute("role", role);
}

void MainFrame::SetOverlay(bool on) {
  if (HtmlView::IsInvokeRequired()) {
    InvokeAsync([this, on] { SetOverlay(on); });
    return;
  }
  cppQuery::ElementSet bodies = Select("frame").Find("body");
  if (on)
    bodies.SetAttribute("overlay", L"true");
  else
    bodies.RemoveAttribute("overlay");
}

std::shared_ptr<BalloonView> MainFrame::GetBalloonView() const {
  std::lock_guard<std::mutex> guard(refsLock_);
  return balloonView_;
}

void MainFrame::SetBalloonView(std::shared_ptr<BalloonView> view) {
  std::shared_ptr<BalloonView> old;
  {
    std::lock_guard<std::mutex> guard(refsLock_);
    old.swap(balloonView_);
    balloonView_ = std::move(view);
  }
}

bool MainFrame::IsBalloonWindow() const {
  HWND balloon = balloonHwnd_.load();
  return balloon && IsWindow(balloon);
}

void MainFrame::CloseBalloon() {
  if (HtmlView::IsInvokeRequired()) {
    InvokeAsync([this] { CloseBalloon(); });
    return;
  }
  HWND balloon = balloonHwnd_.load();
  if (balloon && IsWindow(balloon)) PostMessageW(balloon, WM_CLOSE, 0, 0);
}

void MainFrame::ShowBalloonError(const std::wstring& text) {
  auto view = GetBalloonView();
  if (view && IsBalloonWindow()) view->ShowError(text);
}

void MainFrame::SetCurrentModeLabel(const Action& action) {
  if (auto view = GetBalloonView()) view->SetCurrentModeLabel(action);
}

void MainFrame::ShowBalloon(Balloon_t kind) {
  if (HtmlView::IsInvokeRequired()) {
    InvokeAsync([this, kind] { ShowBalloon(kind); });
    return;
  }
  HWND old = balloonHwnd_.load();
  if (old && IsWindow(old)) PostMessageW(old, WM_CLOSE, 0, 0);
  ViewHolderImpl& holder = ViewHolderImpl::Instance();
  const char* page = BalloonPage(kind);
  if (kind == Balloon_t::Progress || kind == Balloon_t::Failed || kind == Balloon_t::AutoUpdate)
    StatImpl::Instance().SetPageId(page);
  if (kind == Balloon_t::GoInBackground) {
    std::wstring text = __getttext_translate(L"%1% is being installed in the background");
    boost::replace_all(text, L"%1%", L"Tarn PDF");
    holder.SetTrayTooltip(text);
    return;
  }
  if (kind == Balloon_t::Completed) {
    CallRescanPlugins();
    Options::IOptions& options = Options::OptionsImpl::Instance();
    const auto run = options.GetRunAppAfterUpdate();
    if (options.GetAppWasRunning() || (run && *run)) {
      LOG_RECORD(Log::Level::Info, L"inst") << "Run application ...";
      RunApplication();
    }
    holder.HideTrayIcon();
    nextBalloon_.reset();
    Close();
    return;
  }
  if (!page) return;
  // One balloon dialog at a time. A balloon asked for while one runs (from its own clicks, or
  // from work that reaches this thread inside its loop) waits for that one's dialog to end, so
  // each dialog ends when its balloon goes instead of living on under the next one's loop.
  if (balloonLoop_) {
    nextBalloon_ = kind;
    return;
  }
  balloonLoop_ = true;
  ScopeGuard loopDone([this] { balloonLoop_ = false; });
  for (std::optional<Balloon_t> next = kind; next; next = nextBalloon_) {
    nextBalloon_.reset();
    RunBalloon(*next);
  }
}

void MainFrame::RunBalloon(Balloon_t kind) {
  ViewHolderImpl& holder = ViewHolderImpl::Instance();
  const char* page = BalloonPage(kind);
  LOG_RECORD(Log::Level::Debug, L"inst") << "ShowBalloon type:" << BalloonTypeName(kind) << " src:" << page;
  Show(false);
  ScopeGuard drop([this] { SetBalloonView(nullptr); });
  GuiFramework::ViewContext context = holder.GetContext();
  if (!context.localizer) return;
  auto view = std::make_shared<BalloonView>(winsim::FromUtf8(page), kind, context);
  SetBalloonView(view);
  bool failed = false;
  if (auto updater = holder.GetAutoUpdater())
    failed = updater->IsFailed();
  else if (auto install = holder.GetInstallView())
    failed = install->GetPresenter()->CountRequestedModules() != 0;
  if (failed || kind == Balloon_t::Failed) {
    const ExtraMode_t mode = Options::OptionsImpl::Instance().GetExtraMode();
    LOG_RECORD(Log::Level::Debug, L"inst") << "ShowBalloon type:Failed for extra mode:" << static_cast<int>(mode);
    view->ShowError(__getttext_translate(ErrorTitle(mode)));
  }
  GuiFramework::HtmlDialog<BalloonView, PopupTrayPresenter> dialog(holder.GetMainFrameView(), view);
  balloonHwnd_.store(view->GetHwnd());
  dialog.DoModal();
}

void MainFrame::InitializeComplete() {
  HtmlView::InitializeComplete();
  Show(false);
}

void MainFrame::AddView(int32_t place, std::shared_ptr<GuiFramework::HtmlFrameView> view) {
  if (HtmlView::IsInvokeRequired()) {
    InvokeAsync([this, place, view] { AddView(place, view); });
    return;
  }
  HtmlCompositeView::AddView(place, view);
}

void MainFrame::ShowView(std::shared_ptr<GuiFramework::HtmlFrameView> view) {
  Show(true);
  BaseCompositeView::ShowView(view);
}

bool MainFrame::HandleEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) {
  BaseCompositeView::HandleEvent(he, params);
  if (!params || params->cmd != BUTTON_CLICK) return false;
  HELEMENT source = params->he ? params->he : params->heTarget;
  if (!source) return false;
  if (cppQuery::Matches(source, ".close-btn,#close")) return CloseRoad();
  if (cppQuery::Matches(source, ".minimize-btn,#minimize")) MinimizeRoad();
  return false;
}

bool MainFrame::CloseRoad() {
  ViewHolderImpl& holder = ViewHolderImpl::Instance();
  if (CommandLineArgs::Instance().HasSwitch(L"/tray-icon-test")) {
    // The icon's test: a click on it brings this window back (see InstallerTrayView).
    if (auto tray = std::dynamic_pointer_cast<InstallerTrayView>(holder.GetTrayView())) tray->SetTrayTest(true);
    holder.ShowTrayIcon();
    holder.SetTrayTooltip(L"TEST");
  }
  const std::string page = holder.GetCurrentPage();
  if (page == "interrupted.htm") {
    Close();
    return true;
  }
  PauseActive(true);
  if (page == "error-details.html") StatImpl::Instance().SetCancelEvent("error-details.html/#close");
  if (page == "modyfing-finished.htm" || page == "repairing-finished.htm" || page == "error-details.html") {
    Close();
    return true;
  }
  int answer = -1;
  int stopOn = 7;
  switch (Options::OptionsImpl::Instance().GetExtraMode()) {
    case ExtraMode_t::Install: answer = ShowContinueInBackgroundPopup(); break;
    case ExtraMode_t::Remove: answer = ShowContinueRemovingPopup(); break;
    case ExtraMode_t::Repair: answer = ShowContinueRepairingPopup(); break;
    case ExtraMode_t::Modify: answer = ShowContinueModifyingPopup(); break;
    case ExtraMode_t::None:
      if (page == "uninstall-welcome.htm") {
        answer = ShowExitSetupPopup();
        stopOn = 6;
        break;
      }
      answer = ShowContinueInstallingPopup();
      break;
    default: answer = ShowContinueInstallingPopup(); break;
  }
  PauseActive(false);
  if (answer == stopOn) {
    LOG_RECORD(Log::Level::Debug, L"inst") << "Stopping ...";
    Stop();
    holder.ShowView("interrupted.htm", true);
  }
  return false;
}

void MainFrame::MinimizeRoad() {
  HWND hwnd = HtmlView::GetHwnd();
  if (IsIconic(hwnd)) {
    ShowWindow(hwnd, SW_RESTORE);
    return;
  }
  ShowWindow(hwnd, SW_MINIMIZE);
  Select(".minimize-btn").RemoveAttribute("begin").SetAttribute("begin", L"");
}

void MainFrame::SetAutoUpdater(std::weak_ptr<AutoUpdater> updater) {
  std::lock_guard<std::mutex> guard(refsLock_);
  autoUpdater_ = std::move(updater);
}

void MainFrame::PauseActive(bool pause) {
  std::shared_ptr<InstallView> install;
  std::shared_ptr<AutoUpdater> updater;
  {
    std::lock_guard<std::mutex> guard(refsLock_);
    install = installView_.lock();
    updater = autoUpdater_.lock();
  }
  if (updater) updater->PauseActive(pause);
  if (install) install->PauseActive(pause);
}

void MainFrame::Stop() {
  std::shared_ptr<InstallView> install;
  std::shared_ptr<AutoUpdater> updater;
  {
    std::lock_guard<std::mutex> guard(refsLock_);
    install = installView_.lock();
    updater = autoUpdater_.lock();
  }
  // The page shown last may run work of its own (a change or repair of the installation).
  IMainFarmeSubViewStoppable* stopped = nullptr;
  if (auto last = GetLastView()) {
    if (auto* stoppable = dynamic_cast<IMainFarmeSubViewStoppable*>(last.get())) {
      LOG_RECORD(Log::Level::Debug, L"inst") << "Stopping current subview ...";
      stoppable->Stop();
      stopped = stoppable;
    }
  }
  if (updater) {
    LOG_RECORD(Log::Level::Debug, L"inst") << "Stopping AutoUpdater ...";
    updater->Stop();
  }
  if (install) {
    LOG_RECORD(Log::Level::Debug, L"inst") << "Stopping IInstallView ...";
    install->Stop();
  }
  // A modification or repair shown in the window ends with it; a removal is not stoppable.
  // The page stopped above is not stopped again: each stop waits for its worker.
  ViewHolderImpl& holder = ViewHolderImpl::Instance();
  auto sub = std::dynamic_pointer_cast<IMainFarmeSubViewStoppable>(holder.FindView(holder.GetCurrentPage()));
  if (sub && sub.get() != stopped) {
    LOG_RECORD(Log::Level::Debug, L"inst") << "Stopping current subview ...";
    sub->Stop();
  }
}

void MainFrame::Close() {
  if (HtmlView::IsInvokeRequired()) {
    InvokeAsync([this] { Close(); });
    return;
  }
  Show(false);
  // A second close (the balloon's and the flow's) would send and stop twice: the window goes once.
  if (closing_.exchange(true)) return;
  LOG_RECORD(Log::Level::Debug, L"inst") << "Sending statistic ...";
  StatImpl::Instance().Send(false);
  LOG_RECORD(Log::Level::Debug, L"inst") << "Stopping ...";
  Stop();
  if (auto tray = ViewHolderImpl::Instance().GetTrayView()) PostMessageW(tray->GetHwnd(), WM_CLOSE, 0, 0);
  const bool offer = (InstallerSettingsImpl::Instance().GetShowFlags() & 8) != 0;
  if (offer && IsRevorWrapperCreated() && Options::IsMainModuleInstalled()) {
    LOG_RECORD(Log::Level::Debug, L"inst") << "Revor offer  - do work ...";
    GetRevorWrapper().AcceptOfferAsync();
  }
  PostMessageW(HtmlView::GetHwnd(), WM_CLOSE, 1, 0);
}

bool MainFrame::OnClose() {
  LOG_RECORD(Log::Level::Debug, L"inst") << "Wait for sending statistic ...";
  StatImpl::Instance().WaitForSend();
  if ((InstallerSettingsImpl::Instance().GetShowFlags() & 8) != 0 && IsRevorWrapperCreated()) {
    LOG_RECORD(Log::Level::Debug, L"inst") << "Wait for Revor SDK ...";
    GetRevorWrapper().WaitAcceptThread();
  }
  return true;
}

}  // namespace VeldInstaller
