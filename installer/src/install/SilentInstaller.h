// The "/quiet" installation: the refusal checks before the run, and the run itself.
#pragma once

#include "InstallerExitCode.h"

#include <cstdint>
#include <string>

namespace VeldInstaller {

class SilentInstaller {
 public:
  // 0 when the run may go on; 2 on a Windows older than 2008 R2, 1 when this installer's own
  // signature does not verify, 3 on an unexpected error.
  static int CanRunInstall();
  // Installs the selected modules one after another; the process exit code.
  static int InstallAll();
  // reportResult (may be null) becomes true when the run must end with the returned code.
  static InstallerExitCode InstallModules(bool* reportResult);
  static InstallerExitCode InstallOneModule(uint32_t module);
  // Records the installer error of a run's code in the statistics.
  static void ExitCodeToMessage(InstallerExitCode code);
  static std::wstring ModuleNameIfSelected(uint32_t module, uint32_t mask);
  static void KeepOutOfDate(uint32_t module, uint32_t installed, uint32_t& wanted, uint32_t outOfDate);
};

}  // namespace VeldInstaller
