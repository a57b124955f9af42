#include "QuietDrivers.h"

#include "CheckSignature.h"
#include "CommandLineArgs.h"
#include "FSUtilBase.h"
#include "IUpdater.h"
#include "InstallerCopyServices.h"
#include "InstallerExitCode.h"
#include "InstallerSettingsImpl.h"
#include "Log.h"
#include "MsiPackageQueries.h"
#include "ProgramsAndFeaturesManager.h"
#include "SilentInstaller.h"
#include "StatImpl.h"

#include <exception>
#include <optional>

namespace VeldInstaller {

namespace {

// A value handed over in double quotes loses one leading and one trailing quote.
std::wstring Unquoted(std::wstring value) {
  if (!value.empty() && value.front() == L'"') value.erase(0, 1);
  if (!value.empty() && value.back() == L'"') value.pop_back();
  return value;
}

int RunSilentInstallSteps(SignatureCheckAhead* selfCheck) {
  const CommandLineArgs& args = CommandLineArgs::Instance();
  StatImpl& stat = StatImpl::Instance();
  stat.InitStatistics(3, args.GetArguments());
  // The installer's own signature, which CanRunInstall checks first, is checked while the
  // statistics start (they ask the geo-location service): the check then finds its verdict.
  std::optional<SignatureCheckAhead> ahead;
  if (!selfCheck) {
    std::wstring self;
    try {
      self = FSUtilBase::GetModuleFilePath();
    } catch (const std::exception&) {
      // CanRunInstall meets and reports the same failure.
    }
    selfCheck = &ahead.emplace(self);
  }
  stat.WaitForInit();
  selfCheck->Wait();

  if (int refusal = SilentInstaller::CanRunInstall()) return refusal;

  if (args.GetValue(L"/installerMode") == L"upgrade") {
    stat.SetInstallerMode(6);
    stat.SetUpgradeInfo(Unquoted(args.GetValue(L"/prevProduct")), Unquoted(args.GetValue(L"/prevConfigId")),
                        Unquoted(args.GetValue(L"/prevInstallationId")), Unquoted(args.GetValue(L"/prevParams")),
                        L"upgrade");
  } else {
    stat.SetInstallerMode(3);
  }

  IUpdater& updater = GetUpdater();
  if (args.GetValue(L"/update") == L"finish") {
    updater.IsNewVersionAvailable(true);
  } else if (InstallerSettingsImpl::Instance().IsUpdateOnStartUp() && updater.IsNewVersionAvailable(false)) {
    int code = updater.BeginUpdateInstallerForQuietMode();
    if (code == DownloadInstallerSuccess) {
      code = updater.EndUpdateInstallerForQuietMode();
      if (code == RunNewInstallerSuccess) return RunNewInstallerSuccess;
    }
    stat.SetInstallerError(L"Update installer error.", code);
    return code;
  }

  if (IsMainModuleInstalled()) CopyRegApplication();
  return SilentInstaller::InstallAll();
}

}  // namespace

int RunSilentInstall(SignatureCheckAhead* selfCheck) {
  // An error that escapes the steps ends the run as an unknown failure, recorded like the
  // others, instead of leaving the process without an exit code.
  int code = Unknown;
  bool escaped = true;
  try {
    code = RunSilentInstallSteps(selfCheck);
    escaped = false;
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << "Silent installation failed: " << e.what();
  } catch (...) {
    LOG_RECORD(Log::Level::Error, L"inst") << "Silent installation failed with an unknown error";
  }
  if (escaped) {
    StatImpl::Instance().SetInstallerError(L"Unknown error", Unknown);
    StatImpl::Instance().Send(true);
  }
  // The installed copy's registration, if a road left it running, ends with the run.
  WaitForInstallerRegistration();
  // A first installation that ends without its main module (refused, its self-update failed, its
  // main module not installed) leaves the machine as it found it: the options' start-up has
  // already noted the install folder. A new installer that took over the run counts as success.
  if (!IsSuccessExitCode(static_cast<InstallerExitCode>(code))) {
    try {
      ProgramsAndFeaturesManager::RemoveUnfinishedInstallation();
    } catch (const std::exception& e) {
      LOG_RECORD(Log::Level::Error, L"inst") << "Clean-up of the unfinished installation failed: " << e.what();
    }
  }
  return code;
}

}  // namespace VeldInstaller
