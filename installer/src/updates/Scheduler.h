// The scheduled task that runs the installer's update check every four hours.
#pragma once

#include <string>

namespace VeldInstaller {

// "TarnPDFDesktop14.exe": the file name of the installer's copy in the download folder.
std::wstring GetInstallerFileName();

// Registers (or replaces) the task "Installer updater" that starts the installer's copy with
// "/check-updates". False after a logged failure.
bool AddTask();
// Removes the task, then the product's and the maker's task folders when nothing else is left
// in them. False after a logged failure (the task missing among them).
bool RemoveTask();

}  // namespace VeldInstaller
