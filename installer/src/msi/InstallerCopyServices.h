// The installer's own copies on the machine: the installed copy in the product folder and the
// temporary copy that an interactive self-update leaves behind.
#pragma once

namespace VeldInstaller {

// Copies the running, signed installer into the product's Installation folder and registers
// its COM server there, unregistering the copy it replaces.
void CopyRegApplication();
// Starts this installer with "/CleanupTempFolder" (and "/ParentProcessId=" this process when
// withParent), so that the temporary copy goes once this process has ended.
void StartCleanupTempDir(bool withParent);
// Removes the temporary folder of the self-update copy.
void DoCleanupTempDir();
// Asks the installed application to rescan its plug-ins.
void CallRescanPlugins();

}  // namespace VeldInstaller
