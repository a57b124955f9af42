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

}  // namespace ProgramsAndFeaturesManager
