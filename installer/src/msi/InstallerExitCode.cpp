/*
 * Gives exit codes a readable name and sorts them into success and the rest. The two functions are
 * independent, so a new code has to be considered in both.
 */
#include "InstallerExitCode.h"

// The switch has no default, which lets a compiler warn about an enumerator without a case. A
// value outside the list falls through to "Undefined", while the enumerator Unknown has its own
// text.
std::string InstallerExitCodeToString(InstallerExitCode code) {
  switch (code) {
    case Success: return "Success";
    case InstallerBadSign: return "InstallerBadSign";
    case HigherOSReq: return "HigherOSReq";
    case Unknown: return "Unknown";
    case DownloadInstallerSuccess: return "DownloadInstallerSuccess";
    case DownloadInstallerFail: return "DownloadInstallerFail";
    case DownloadModuleFail: return "DownloadModuleFail";
    case InstallModuleSuccess: return "InstallModuleSuccess";
    case InstallModuleFail: return "InstallModuleFail";
    case ModuleUpToDate: return "ModuleUpToDate";
    case ModuleBadSign: return "ModuleBadSign";
    case MainModuleNotInstalled: return "MainModuleNotInstalled";
    case ModuleVersionNotMatch: return "ModuleVersionNotMatch";
    case ModuleNotFound: return "ModuleNotFound";
    case RunNewInstallerFail: return "RunNewInstallerFail";
    case RunNewInstallerSuccess: return "RunNewInstallerSuccess";
    case BadAppConfig: return "BadAppConfig";
    case UpdateInstallerFail: return "UpdateInstallerFail";
    case InstallerAlreadyLaunched: return "InstallerAlreadyLaunched";
    case Cancel: return "Cancel";
    case FatalError: return "FatalError";
  }
  return "Undefined";
}

// Codes not listed count as no success, ModuleUpToDate and Cancel among them.
bool IsSuccessExitCode(InstallerExitCode code) {
  return code == Success || code == DownloadInstallerSuccess || code == InstallModuleSuccess ||
         code == RunNewInstallerSuccess;
}
