// The installer's own copies on the machine: the installed copy in the product folder, kept
// registered as the installer's COM server, and the temporary folders of the self-update chain.
#pragma once

#include <stdexcept>
#include <string>

namespace VeldInstaller {

// Puts a signed copy of the running installer in place and re-registers its COM server,
// unregistering and ending the copy it replaces. Without waitForRegistration the registering
// copy runs on while the caller goes on, until WaitForInstallerRegistration (or the next
// CopyRegApplication) waits for it. False, with an Error record, when no signed copy lies at its
// place afterwards (the uninstall entry and the update task would name a file that is missing),
// and when this installer's copy could not replace the one there: the old copy is kept and
// registered again, so that the product stays as it was, but the run did not place its copy.
bool CopyRegApplication(bool waitForRegistration = true);
// The text of that failure for the user and the run's records.
std::wstring InstalledCopyFailureText();
// A run that failed to place its copy says so as a failed main module does: the analytics
// document's installer error (1620) and the main module's error that its pages show.
void ReportInstalledCopyFailure();
// Thrown by a maintenance step that cannot go on without its copy in place.
struct InstalledCopyNotPlaced : std::runtime_error {
  InstalledCopyNotPlaced();
};
// The file version of the installed copy, as the uninstall entry and the update task name it;
// the running installer's version when no copy's version can be read.
std::wstring InstalledCopyVersion();
// Waits for the registration that CopyRegApplication(false) left running, if any.
void WaitForInstallerRegistration();
// True when HKCR\CLSID\{installer class}\Elevation "Enabled" exists and is not 0.
bool IsComElevationEnabled();
// Starts the installed copy with " /CleanupTempFolder" (and " /ParentProcessId=" this process
// when withParentProcessId), so that the temporary folders go once this process has ended.
// With waitMs, waits up to that long for the copy to end (never together with the parent id,
// which has the copy wait for this process).
void StartCleanupTempDir(bool withParentProcessId, unsigned long waitMs = 0);
// Removes the two temporary folders of the self-update chain.
void DoCleanupTempDir();
// At log level Debug or Trace, packs the files of the current log folder into
// "<installer file name>.logs.zip" in folder, which goes at the next restart.
void ZipLogFiles(const std::wstring& folder);
// Asks the installed application to rescan its plug-ins.
void CallRescanPlugins();

}  // namespace VeldInstaller
