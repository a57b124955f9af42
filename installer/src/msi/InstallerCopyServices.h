// The installer's own copies on the machine: the installed copy in the product folder, kept
// registered as the installer's COM server, and the temporary folders of the self-update chain.
#pragma once

namespace VeldInstaller {

// Puts a signed copy of the running installer in place and re-registers its COM server,
// unregistering and ending the copy it replaces.
void CopyRegApplication();
// True when HKCR\CLSID\{installer class}\Elevation "Enabled" exists and is not 0.
bool IsComElevationEnabled();
// Starts the installed copy with " /CleanupTempFolder" (and " /ParentProcessId=" this process
// when withParentProcessId), so that the temporary folders go once this process has ended.
void StartCleanupTempDir(bool withParentProcessId);
// Removes the two temporary folders of the self-update chain.
void DoCleanupTempDir();
// Asks the installed application to rescan its plug-ins.
void CallRescanPlugins();

}  // namespace VeldInstaller
