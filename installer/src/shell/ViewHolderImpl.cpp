#include "ViewHolderImpl.h"

#include "AutoUpdater.h"
#include "CommandLineArgs.h"
#include "IUpdater.h"
#include "InstallerExitCode.h"
#include "Log.h"
#include "OptionsHelpers.h"
#include "OptionsImpl.h"
#include "QuietUninstall.h"
#include "RunningAppChecker.h"
#include "Scheduler.h"
#include "StatImpl.h"
#include "WebDownloader.h"

#include <winsim/windows.h>

#include <atomic>

namespace VeldInstaller {

ViewHolderImpl& ViewHolderImpl::Instance() {
  static ViewHolderImpl instance;
  return instance;
}

ViewHolderImpl::~ViewHolderImpl() {
  std::lock_guard<std::mutex> guard(checkLock_);
  if (backgroundCheck_.joinable()) backgroundCheck_.join();
}

void ViewHolderImpl::InitContext() { contextReady_.store(true); }

void ViewHolderImpl::Init() {
  InitContext();
  const CommandLineArgs& args = CommandLineArgs::Instance();
  const bool appUpdate =
      args.HasSwitch(L"/app-update") && !args.HasSwitch(L"/update") && !args.HasSwitch(L"/installer-update");
  if (appUpdate) {
    if (Options::IsMainModuleInstalled()) Options::OptionsImpl::Instance().StartProcessingMSIs();
    StartBackgroundCheck();
  }
  initialized_.store(true);
  if (ContinueSelfUpdate()) {
    PostQuitMessage(0);
    return;
  }
  if (appUpdate) {
    // The application update that a self-update or the application handed over. Without
    // pages the run ends once the update has ended (Release waits for it).
    if (!TryRunUpdate()) {
      LOG_RECORD(Log::Level::Warning, L"inst") << "Update already run, exit";
      StatImpl::Instance().SetInstallerError(L"Update already is in progress", InstallerAlreadyLaunched);
    } else {
      int mode = 0;
      try {
        mode = std::stoi(args.GetValue(L"/app-update"));
      } catch (...) {
        mode = 0;
      }
      Update(mode);
    }
    PostQuitMessage(0);
    return;
  }
  // A run that COM started serves its clients until the last one leaves. The pages of an
  // interactive run are not part of this build: such a run says so and ends.
  if (QuietUninstall::IsRequested()) {
    QuietUninstall::Start();
    return;
  }
  if (!args.HasSwitch(L"-Embedding")) {
    LOG_RECORD(Log::Level::Error, L"inst") << "The interactive pages are not available in this build";
    // The thread may have no queue yet: the quit flag makes one.
    PostQuitMessage(0);
  }
}

bool ViewHolderImpl::ContinueSelfUpdate() {
  const CommandLineArgs& args = CommandLineArgs::Instance();
  const std::wstring update = args.GetValue(L"/update");
  StatImpl& stat = StatImpl::Instance();
  if (args.HasSwitch(L"/update") && update != L"finish") {
    stat.InitStatistics(0, args.GetArguments());
    if (!TryRunUpdate()) {
      LOG_RECORD(Log::Level::Warning, L"inst") << "Update already run, exit";
      if (stat.GetInstallerMode() == 0) stat.SetInstallerMode(17);
      stat.SetInstallerError(L"Update already is in progress", InstallerAlreadyLaunched);
      runResult_.store(InstallerAlreadyLaunched);
    } else {
      // The page of the download comes with the interactive pages; until then every copy
      // continues without one.
      UpdateInstallerWithoutUI();
    }
    stat.Send(true);
    return true;
  }
  if (args.HasSwitch(L"/installer-update") && (!args.HasSwitch(L"/update") || update == L"finish")) {
    LOG_RECORD(Log::Level::Info, L"inst") << "Add task check-updates to scheduler ...";
    AddTask();
    return true;
  }
  return false;
}

void ViewHolderImpl::UpdateInstallerWithoutUI() {
  LOG_RECORD(Log::Level::Debug, L"inst") << "Update Installer Without UI";
  try {
    LOG_RECORD(Log::Level::Debug, L"inst") << "save origin downloader params ...";
    WebDownloader::Instance().SaveOriginDownloaderParams();
    // false: another run holds the update mutex and nothing was started.
    runResult_.store(GetUpdater().EndUpdateInstaller() ? Success : InstallerAlreadyLaunched);
  } catch (const UpdateError& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << e.Technical();
    StatImpl::Instance().SetInstallerError(e.Technical(), UpdateInstallerFail);
    runResult_.store(UpdateInstallerFail);
  } catch (...) {
    LOG_RECORD(Log::Level::Error, L"inst") << "Update installer error.";
    StatImpl::Instance().SetInstallerError(L"Update installer error.", UpdateInstallerFail);
    runResult_.store(UpdateInstallerFail);
  }
}

void ViewHolderImpl::Release() {
  if (!initialized_.load() || released_.load()) return;
  // The update's work thread may still reach the holder: it ends before the holder goes.
  std::atomic_store(&autoUpdater_, std::shared_ptr<AutoUpdater>());
  if (released_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> guard(checkLock_);
    if (backgroundCheck_.joinable()) backgroundCheck_.join();
  }
  std::atomic_store(&mainFrame_, std::shared_ptr<IMainFarme>());
}

std::shared_ptr<IMainFarme> ViewHolderImpl::GetMainFrame() const { return std::atomic_load(&mainFrame_); }

void ViewHolderImpl::SetMainFrame(std::shared_ptr<IMainFarme> frame) { std::atomic_store(&mainFrame_, frame); }

std::wstring ViewHolderImpl::GetLanguage() const {
  static const wchar_t* const codes[] = {L"en", L"fr", L"de", L"es", L"pt", L"it", L"ru", L"ja", L"uk"};
  const uint8_t index = GetUiLanguage();
  return index < sizeof codes / sizeof codes[0] ? codes[index] : L"en";
}

void ViewHolderImpl::Update(int mode) {
  StatImpl::Instance().SetInstallerMode(11);
  Options::IOptions& options = Options::OptionsImpl::Instance();
  if (CommandLineArgs::Instance().HasSwitch(L"/app-was-running")) options.SetAppWasRunning(true);
  if (mode & 4) options.SetRunAppAfterUpdate(true);
  if (mode & 8) options.SetRunAppAfterUpdate(false);
  if (mode & 3) {
    LOG_RECORD(Log::Level::Info, L"inst") << "AutoUpdate application ...";
    AutoUpdate(mode);
    return;
  }
  LOG_RECORD(Log::Level::Info, L"inst") << L"Update requested, mode " << mode;
}

void ViewHolderImpl::AutoUpdate(int mode) {
  StatImpl::Instance().SetInstallerMode(12);
  auto frame = GetMainFrame();
  if (GetAutoUpdater()) {
    LOG_RECORD(Log::Level::Warning, L"inst") << "AutoUpdate application is already in progress ... ";
    if (frame) frame->ShowBalloon(Balloon_t::AutoUpdate);
    return;
  }
  LOG_RECORD(Log::Level::Debug, L"inst") << "AutoUpdate application ...";
  auto updater = std::make_shared<AutoUpdater>();
  std::atomic_store(&autoUpdater_, updater);
  Options::IOptions& options = Options::OptionsImpl::Instance();
  options.SetExtraMode(Options::ExtraMode_t::AutoUpdate);
  SetUpdateRun(true);
  // This build has no main window: the update runs in the background all the same, and the
  // steps that need the window are left out.
  options.SetModulesToInstall(options.GetInstalledModulesCached());
  LOG_RECORD(Log::Level::Debug, L"inst") << "AutoUpdate application, mode = " << mode;
  if (frame) frame->SetAutoUpdater(updater);
  updater->DoWork();
  if (frame) frame->ShowBalloon(Balloon_t::AutoUpdate);
}

void ViewHolderImpl::MoveToTray(bool checkApplications) {
  if (auto updater = GetAutoUpdater()) updater->Resume(checkApplications);
  if (auto frame = GetMainFrame()) {
    HideTrayIcon();
    frame->Show(false);
    frame->ShowBalloon(Balloon_t::AutoUpdate);
  }
}

void ViewHolderImpl::HideTrayIcon() {
  // The tray icon comes with the interactive shell.
  LOG_RECORD(Log::Level::Debug, L"inst") << "HideTrayIcon";
}

void ViewHolderImpl::DisableMainFrameClose() {
  LOG_RECORD(Log::Level::Debug, L"inst") << "DisableMainFrameClose";
}

void ViewHolderImpl::ShowView(const std::string& page, bool) {
  LOG_RECORD(Log::Level::Debug, L"inst") << "Show View " << page;
  std::lock_guard<std::mutex> guard(pageLock_);
  currentPage_ = page;
}

std::string ViewHolderImpl::GetCurrentPage() const {
  std::lock_guard<std::mutex> guard(pageLock_);
  return currentPage_;
}

void ViewHolderImpl::StartBackgroundCheck() {
  std::lock_guard<std::mutex> guard(checkLock_);
  if (backgroundCheck_.joinable()) backgroundCheck_.join();
  backgroundCheck_ = std::thread([this] { appsRunning_.store(RunningAppChecker::IsAppRunning()); });
}

bool ViewHolderImpl::WaitForBackgroundCheck() {
  std::lock_guard<std::mutex> guard(checkLock_);
  if (backgroundCheck_.joinable()) backgroundCheck_.join();
  return appsRunning_.load();
}

void ViewHolderImpl::InstallModule(const std::wstring& name) {
  LOG_RECORD(Log::Level::Info, L"inst") << L"Install module requested: " << name;
}

void ViewHolderImpl::InstallModules(const std::string& list) {
  LOG_RECORD(Log::Level::Info, L"inst") << L"Install modules requested: " << list;
}

}  // namespace VeldInstaller
