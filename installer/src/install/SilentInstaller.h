// The "/quiet" installation: the refusal checks before the run, and the run itself.
#pragma once

namespace VeldInstaller {

class SilentInstaller {
 public:
  // 0 when the run may go on; 2 on a Windows older than 2008 R2, 1 when this installer's own
  // signature does not verify, 3 on an unexpected error.
  static int CanRunInstall();
  // Installs the selected modules one after another; the process exit code.
  static int InstallAll();
};

}  // namespace VeldInstaller
