#include "InstallerEntry.h"


#include "BuildFile.h"
#include "CVeldInstallerComModule.h"
#include "CheckSignature.h"
#include "ComInitializer.h"
#include "CommandLineArgs.h"
#include "DesktopIntegration.h"
#include "ErrorMessagePresenter.h"
#include "ExtractJsonSettings.h"
#include "FSUtilBase.h"
#include "GetTextLocalizer.h"
#include "HttpClient.h"
#include "IUpdater.h"
#include "InstallerCopyServices.h"
#include "InstallerExitCode.h"
#include "InstallerResources.h"
#include "InstallerSettingsImpl.h"
#include "Log.h"
#include "LoggingSetup.h"
#include "MsiPackageQueries.h"
#include "OSVersion.h"
#include "OptionsImpl.h"
#include "PagePreparation.h"
#include "ProgramsAndFeaturesManager.h"
#include "QuietDrivers.h"
#include "QuietUninstall.h"
#include "RunningImage.h"
#include "Scheduler.h"
#include "ScopeGuard.h"
#include "SettingsSources.h"
#include "InstallerFolders.h"
#include "ShutdownRoutine.h"
#include "StartupPreparation.h"
#include "StatImpl.h"
#include "ViewHolderImpl.h"
#include "WebDownloader.h"

#include <winsim/com.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <cwchar>
#include <cwctype>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace VeldInstaller {

namespace {

const wchar_t kDisplayName[] = L"Tarn PDF Desktop 14";
const wchar_t kInstanceMutexName[] = L"TarnPDFDesktop14 Installer Mutex";

// The C library's lower-casing, character by character: only A to Z change.
std::wstring Lowered(const std::wstring& text) {
  std::wstring out = text;
  for (auto& c : out)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + (L'a' - L'A'));
  return out;
}

bool Contains(const std::wstring& text, const wchar_t* part) { return text.find(part) != std::wstring::npos; }

// The settings read this executable's own resources and its command line.
void FillSettingsSources() {
  auto& sources = SettingsSources::Process();
  sources.resourceText = [](WORD id) { return LoadResourceText(GetModuleHandleW(nullptr), id, L"settings"); };
  sources.appConfigPath = [] { return GetCommonFilesDir() + L"\\app-config.json"; };
  const wchar_t* line = GetCommandLineW();
  sources.commandLine = line ? line : L"";
}

// "/ParentProcessId": an unsigned decimal process id, else nothing.
bool ParseProcessId(const std::wstring& text, DWORD* pid) {
  if (text.empty() || text.find_first_not_of(L"0123456789") != std::wstring::npos || text.size() > 10) return false;
  unsigned long long value = std::stoull(text);
  if (value > 0xFFFFFFFFull) return false;
  *pid = static_cast<DWORD>(value);
  return true;
}

// Damaged settings: the box and its statistics unless the run is a quiet one, and 16. The
// scheduled "/check-updates" run is the user's own, in the user's session: it shows the box too.
int StopOnDamagedSettings(const std::wstring& lowered, const CommandLineArgs& args) {
  if (!Contains(lowered, L"/quiet")) {
    StatImpl& stat = StatImpl::Instance();
    stat.InitStatistics(17, args.GetArguments());
    stat.SetInstallerError(L"Installer file is damaged.", BadAppConfig);
    ErrorMessagePresenter().Show(__getttext_translate(L"Installer file is damaged."));
    stat.Send(true);
  }
  return BadAppConfig;
}

// A run of the self-update chain may start while its predecessor still holds the mutex.
bool IsUpdateChainRun(const CommandLineArgs& args) {
  return args.HasSwitch(L"/update") || args.HasSwitch(L"/app-update") || args.HasSwitch(L"/installer-update");
}

// "COM error 0x80010106: <the system's text>".
std::wstring ComErrorRecord(const _com_error& error) {
  wchar_t code[16];
  std::swprintf(code, 16, L"0x%08lX", static_cast<unsigned long>(static_cast<DWORD>(error.Error())));
  return std::wstring(L"COM error ") + code + L": " + error.ErrorMessage();
}

// The start-up's road ends here, without doing what it was asked: its copy could not be put in
// place (its Error record says why), and the copy there, if any, stays registered as it was.
// The analytics document carries the failure, and a run with a window shows it.
int EndWithoutInstalledCopy(const CommandLineArgs& args, uint32_t installerMode) {
  StatImpl& stat = StatImpl::Instance();
  stat.InitStatistics(installerMode, args.GetArguments());
  stat.WaitForInit();
  stat.SetInstallerError(InstalledCopyFailureText(), FatalError);
  if (!args.HasSwitch(L"/installer-update")) ErrorMessagePresenter().Show(InstalledCopyFailureText());
  stat.Send(true);
  LOG_RECORD(Log::Level::Debug, L"inst") << "return " << FatalError << " (" << InstallerExitCodeToString(FatalError) << ")";
  return FatalError;
}

bool HasMaintenanceSwitch(const CommandLineArgs& args) {
  return args.HasSwitch(L"/uninstall") || args.HasSwitch(L"/install-modules") || args.HasSwitch(L"/modify");
}

}  // namespace

bool IsPreviousInstanceExists() {
  LOG_RECORD(Log::Level::Debug, L"inst")
      << L"checking if prev instance of " << GetInstallerFileName() << L" is in progress ...";
  // The handle stays open: the mutex is this process's until it ends.
  HANDLE mutex = CreateMutexW(nullptr, TRUE, kInstanceMutexName);
  if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
    ReleaseMutex(mutex);
    return true;
  }
  const bool exists = mutex == nullptr;
  LOG_RECORD(Log::Level::Debug, L"inst") << "prev instance " << (exists ? "is in progress" : "doesn't exist");
  return exists;
}

}  // namespace VeldInstaller

using namespace VeldInstaller;

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int) {
  // Before anything could be put at the installer's path: its self-update copies this file.
  HoldRunningImage();
  FillSettingsSources();
  static DesktopIntegration desktop;
  SetProductIntegration(&desktop);
  const std::wstring argument = commandLine ? commandLine : L"";
  const std::wstring lowered = Lowered(argument);
  const bool quiet = Contains(lowered, L"/quiet");
  const CommandLineArgs& args = CommandLineArgs::Instance();

  const bool registrationRun = args.HasSwitch(L"/regserver") || args.HasSwitch(L"/unregserver");
  bool serviceRun = registrationRun;
  for (const wchar_t* action : {L"/CleanupTempFolder", L"/call-rescan-plugins", L"/extract_app_config",
                                L"/extract_download_params", L"/check-updates"}) {
    if (serviceRun) break;
    serviceRun = args.HasSwitch(action);
  }

  // An interactive run's first page is laid out on a thread of its own from here on; it is shown
  // only once the start-up (the update gate) allows.
  if (!serviceRun && !quiet)
    GuiFramework::PrepareFirstPage(instance, L"ui/main.htm", {L"welcome.htm"});

  const ShutdownRoutine shutdown(serviceRun);
  ScopeGuard shutdownGuard([&shutdown] { shutdown(); });
  // A quiet run's first step checks the installer's own signature: the check starts here, beside
  // the start-up, and ends before the shutdown.
  std::optional<SignatureCheckAhead> selfCheck;
  if (!serviceRun && quiet) {
    try {
      selfCheck.emplace(FSUtilBase::GetModuleFilePath());
    } catch (const std::exception&) {
      // The run's own check meets and reports the same failure.
    }
  }
  // Ended before the shutdown takes the HTTP library down.
  const std::unique_ptr<StartupPreparation> preparation = StartupPreparation::ForProcess(argument, quiet && !serviceRun);

  InitLogging();
  // A start whose preparation readies the HTTP library (it loads the network stack) goes on
  // meanwhile: its first client waits for the library, not its settings and gate. A registration
  // run asks nothing of the network: the library is readied only if a client is ever made.
  if (!preparation && !registrationRun) http::GlobalInit();

  const std::string version = winsim::ToUtf8(GetInstallerVersion());
  const std::string cmd = winsim::ToUtf8(FSUtilBase::GetModuleFilePath()) + " " + winsim::ToUtf8(argument);
  if (serviceRun) {
    LOG_RECORD(Log::Level::Debug, L"inst")
        << "staring " << kDisplayName << " installer, version " << version << "\ncmd: " << cmd;
  } else {
    LOG_RECORD(Log::Level::Info, L"inst") << "staring " << kDisplayName << " installer, version " << version;
    LOG_RECORD(Log::Level::Info, L"inst") << "cmd: " << cmd;
  }

  const BuildFileResult build = BuildFile(instance);
  if (build.isBuildRun) {
    if (build.exitCode != 0) LOG_RECORD(Log::Level::Error, L"inst") << "Build failed, code " << build.exitCode;
    return build.exitCode;
  }

  if (args.HasSwitch(L"/CleanupTempFolder")) {
    const std::wstring parent = args.GetValue(L"/ParentProcessId");
    DWORD pid = 0;
    if (parent.empty()) {
      DoCleanupTempDir();
    } else if (!ParseProcessId(parent, &pid)) {
      // Not a process id: nothing to wait for, and nothing is removed on a guess.
      LOG_RECORD(Log::Level::Warning, L"inst") << L"Bad parent process id: " << parent << L", cancel cleanup action";
    } else {
      LOG_RECORD(Log::Level::Debug, L"inst") << "Checking for parent process PID:" << pid;
      // Waiting needs no more than the right to wait, and no child inherits the handle.
      HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
      if (!process) {
        LOG_RECORD(Log::Level::Warning, L"inst")
            << "Failed to check for parent process PID:" << pid << ", " << GetLastError();
      } else {
        LOG_RECORD(Log::Level::Debug, L"inst") << "Wait for parent process PID:" << pid << " ...";
        const DWORD waited = WaitForSingleObject(process, 60000);
        CloseHandle(process);
        if (waited == WAIT_OBJECT_0)
          DoCleanupTempDir();
        else
          LOG_RECORD(Log::Level::Debug, L"inst") << "Failed to wait for parent process finish, cancel cleanup action";
      }
    }
    return 0;
  }
  if (args.HasSwitch(L"/call-rescan-plugins")) {
    CallRescanPlugins();
    return 0;
  }
  if (args.HasSwitch(L"/extract_app_config")) {
    ExtractJsonSettings();
    return 0;
  }
  if (args.HasSwitch(L"/extract_download_params")) {
    WebDownloader::Instance().SaveParamsFileAndOpen();
    return 0;
  }

  int result = 0;
  // A start-up that fails outside the guarded steps (COM, the update check) ends as an unknown
  // failure, logged, through the same shutdown.
  try {
    WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);

    if (!registrationRun && !InstallerSettingsImpl::Instance().IsSettingsValid())
      return StopOnDamagedSettings(lowered, args);
    if (quiet) {
      // Two quiet runs would download over each other's packages and reinstall what the other
      // just checked: the second one ends as a second instance does.
      if (!IsUpdateChainRun(args) && IsPreviousInstanceExists()) {
        LOG_RECORD(Log::Level::Warning, L"inst") << L"The installer " << GetInstallerFileName()
                                                 << L" is already running, so the quiet installation ends";
        return InstallerAlreadyLaunched;
      }
    }
    if (quiet || args.HasSwitch(L"/check-updates")) {
      result = quiet ? RunSilentInstall(selfCheck ? &*selfCheck : nullptr) : CheckAndUpdateInstaller();
      LOG_RECORD(Log::Level::Debug, L"inst")
          << "return " << result << " (" << InstallerExitCodeToString(static_cast<InstallerExitCode>(result)) << ")";
      return result;
    }

    const bool updateSwitch = args.HasSwitch(L"/update");
    const bool updateFinish = args.GetValue(L"/update") == L"finish";
    if (updateSwitch) GetUpdater().IsNewVersionAvailable(false);

    if (WinCommon::OSVersion::Instance().GetId() > WinCommon::OSVersion::OSWinVista) {
      const bool gateExcluded = args.HasSwitch(L"/regserver") || args.HasSwitch(L"/unregserver") || updateSwitch ||
                                args.HasSwitch(L"-Embedding");
      if (!gateExcluded) {
        // The start-up self-update gate.
        if (InstallerSettingsImpl::Instance().IsUpdateOnStartUp() && GetUpdater().IsNewVersionAvailable(false)) {
          StatImpl& stat = StatImpl::Instance();
          bool failed = false;
          {
            ScopeGuard release([] { ReleaseUpdateMutex(); });
            try {
              if (!TryRunUpdate()) {
                LOG_RECORD(Log::Level::Warning, L"inst") << "Update already run, exit";
                return InstallerAlreadyLaunched;
              }
              stat.InitStatistics(13, args.GetArguments());
              stat.WaitForInit();
              GetUpdater().BeginUpdateInstaller(lowered);
            } catch (const UpdateError& e) {
              LOG_RECORD(Log::Level::Error, L"inst") << e.Technical();
              stat.SetInstallerError(e.Technical(), UpdateInstallerFail);
              ErrorMessagePresenter().Show(e.UserText());
              failed = true;
            } catch (...) {
              LOG_RECORD(Log::Level::Error, L"inst") << "Update installer unknown error.";
              stat.SetInstallerError(L"Update installer unknown error.", UpdateInstallerFail);
              failed = true;
            }
          }
          if (!failed) {
            stat.Send(true);
            return Success;
          }
          if (!HasMaintenanceSwitch(args)) {
            stat.Send(true);
            return UpdateInstallerFail;
          }
        }
        if (args.HasSwitch(L"/install-modules") && IsMainModuleInstalled() && !CopyRegApplication())
          return EndWithoutInstalledCopy(args, 4);
      } else if (updateFinish && IsMainModuleInstalled()) {
        // A removal takes the copy away: it goes on without it.
        if (!CopyRegApplication() && !args.HasSwitch(L"/uninstall")) {
          StartCleanupTempDir(true);
          return EndWithoutInstalledCopy(args, 14);
        }
        // The new installer is the installed copy now: the task that starts that copy names its
        // version. "/installer-update" registers the task on its own road.
        if (!args.HasSwitch(L"/installer-update")) AddTask();
      }
    }

    CVeldInstallerComModule& module = CVeldInstallerComModule::Instance();
    if (lowered == L"/regserver" || lowered == L"/unregserver") {
      module.SetRegistrationFlag(true);
      module.PrepareModule(instance);
      result = module.WinMain();
    } else if (!IsUpdateChainRun(args) && IsPreviousInstanceExists() && lowered != L"/second-instance") {
      LOG_RECORD(Log::Level::Debug, L"inst")
          << L"The installer process " << GetInstallerFileName() << L" is already launched and in progress, so exit";
      result = InstallerAlreadyLaunched;
    } else {
      ScopeGuard release([] { ReleaseUpdateMutex(); });
      if (updateFinish && !TryRunUpdate()) LOG_RECORD(Log::Level::Error, L"inst") << "Failed to acquire update mutex!";
      module.PrepareModule(instance);
      result = module.WinMain();
      // A loop that ended normally ends the run with what its road came to.
      if (QuietUninstall::HasRun()) {
        result = QuietUninstall::Result();
      } else if (result == 0) {
        result = ViewHolderImpl::Instance().RunResult();
      }
      // A first installation that ends here without its main module (cancelled on any page, or
      // failed and perhaps looked into on the error details page) leaves nothing behind.
      const int mode = Options::OptionsImpl::Instance().GetExtraMode();
      const ViewHolderImpl* holder = ViewHolderImpl::Existing();
      if (mode == Options::ExtraMode_t::Install || mode == Options::ExtraMode_t::ErrorDetails ||
          (mode == Options::ExtraMode_t::None && holder && holder->IsFirstInstallation()))
        ProgramsAndFeaturesManager::RemoveUnfinishedInstallation();
      if (updateFinish) StartCleanupTempDir(true);
    }
    LOG_RECORD(Log::Level::Debug, L"inst")
        << "return " << result << " (" << InstallerExitCodeToString(static_cast<InstallerExitCode>(result)) << ")";
    return result;
  } catch (const _com_error& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << "Start-up failed: " << ComErrorRecord(e);
    result = Unknown;
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << "Start-up failed: " << e.what();
    result = Unknown;
  } catch (...) {
    LOG_RECORD(Log::Level::Error, L"inst") << "Start-up failed with an unknown error";
    result = Unknown;
  }
  LOG_RECORD(Log::Level::Debug, L"inst")
      << "return " << result << " (" << InstallerExitCodeToString(static_cast<InstallerExitCode>(result)) << ")";
  return result;
}
