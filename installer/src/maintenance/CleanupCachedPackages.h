// Keeps the package cache of the download folder from growing without end: once per process,
// when a main-module package is about to be installed, the packages of all but the two highest
// versions in the folder go.
#pragma once

#include "FileVersion.h"

#include <map>
#include <set>
#include <string>

namespace VeldInstaller {

// Starts the clean-up when the package's file name carries a four-part version.
void CleanupCachedPackages(const std::wstring& packagePath);
// Starts the clean-up thread unless one was started in this process.
void StartPackageCleanupThread();
// The end of the run: waits for a clean-up under way, which uses what the exit takes down.
void WaitForPackageCleanup();
void PackageCleanupThread();
// Deletes the files whose version is not one of the two highest of `versions`, except the
// files in `spared`.
void DeletePackagesOfOldVersions(const std::multimap<Config::FileVersion, std::wstring>& packages,
                                 std::set<Config::FileVersion> versions, const std::set<std::wstring>& spared);

}  // namespace VeldInstaller
