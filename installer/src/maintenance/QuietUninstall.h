// The removal of "/uninstall=quiet": no page, the main window hidden or absent; the run's
// result becomes the process's exit code.
#pragma once

#include "InstallerExitCode.h"

namespace VeldInstaller {

class UninstallProgressPresenter;

class QuietUninstall {
 public:
  // True when the command line asks for it ("/uninstall" with the value "quiet" exactly).
  static bool IsRequested();
  // Starts the removal on its worker; called on the GUI thread, whose loop ends with the run.
  // The presenter is the removal page's when there is one.
  static void Start(UninstallProgressPresenter* presenter = nullptr);
  static bool HasRun();
  // The removal's end, before it closes the window.
  static void Finished(InstallerExitCode result);
  // The exit code of a quiet removal that ran: 0 only after a complete removal; Unknown when
  // the process ends before the removal did.
  static InstallerExitCode Result();
};

}  // namespace VeldInstaller
