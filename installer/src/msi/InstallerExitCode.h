// The result of a run or of a sub-step; the process exit code is one of these.
#pragma once

#include <string>

enum InstallerExitCode : int {
  Success = 0,
  InstallerBadSign = 1,
  HigherOSReq = 2,
  Unknown = 3,
  DownloadInstallerSuccess = 4,
  DownloadInstallerFail = 5,
  DownloadModuleFail = 6,
  InstallModuleSuccess = 7,
  InstallModuleFail = 8,
  ModuleUpToDate = 9,
  ModuleBadSign = 10,
  MainModuleNotInstalled = 11,
  ModuleVersionNotMatch = 12,
  ModuleNotFound = 13,
  RunNewInstallerFail = 14,
  RunNewInstallerSuccess = 15,
  BadAppConfig = 16,
  UpdateInstallerFail = 17,
  InstallerAlreadyLaunched = 18,
  Cancel = 420,
  FatalError = 1620,
};

std::string InstallerExitCodeToString(InstallerExitCode code);
bool IsSuccessExitCode(InstallerExitCode code);
