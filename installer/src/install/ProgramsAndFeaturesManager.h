// The product's entry in Programs and Features, which points to the installed copy of this
// installer, the product's Start-menu folder, and the removal of the product's integration
// and data folder at the end of an uninstallation. Failures are logged and passed over.
#pragma once

namespace ProgramsAndFeaturesManager {

// Writes the uninstall entry when the installed copy exists.
void AddApplication();
// With onlyIfPresent, only an entry that already shows a version is refreshed.
void SetDisplayVersion(bool onlyIfPresent);
// The Start-menu uninstall shortcut, on Windows 10 and 11 workstations.
void UninstallShortcut();
// The three Start-menu shortcuts, then their folder when it is left empty.
void RemoveCommonDirShortcut();
// Undoes the product's registration and removes its data folder.
void RemoveApplication();
// After a first installation that ended without its main module (cancelled or failed): takes
// back what the run set up for the product (the installer's copy and its COM class, the update
// task, the configuration, the downloaded packages, the installation keys), keeping the run's
// logs. Does nothing while the main module or the uninstall entry is there.
void RemoveUnfinishedInstallation();

}  // namespace ProgramsAndFeaturesManager
