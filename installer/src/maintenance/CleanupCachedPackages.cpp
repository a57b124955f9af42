/*
 * Deletes old main-module packages from the shared download folder on a background thread.
 * CleanupCachedPackages remembers the package about to be installed and starts the thread, which
 * lists the folder, collects the distinct versions and passes them on with the paths to spare.
 * cleanupLock guards both the thread handle and the remembered path.
 */
#include "CleanupCachedPackages.h"

#include "FindMsiFilesInFolder.h"
#include "InstallableModules.h"
#include "InstallerFolders.h"
#include "Log.h"
#include "MsiPackageQueries.h"
#include "RegistryWrapper.h"
#include "TrustedOwner.h"

#include <winsim/windows.h>

#include <boost/thread/thread.hpp>

#include <cwctype>
#include <mutex>

namespace VeldInstaller {

namespace {

std::mutex cleanupLock;
boost::thread cleanupThread;
std::wstring startedBy;

// Paths are compared in lower case, so the same file written with other capitals is still spared.
std::wstring Lowered(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

// The packages that a later step still needs: each module's recorded package (the repair
// source) and the package being installed.
std::set<std::wstring> SparedPackages() {
  std::set<std::wstring> spared;
  {
    std::lock_guard<std::mutex> guard(cleanupLock);
    if (!startedBy.empty()) spared.insert(Lowered(startedBy));
  }
  for (const auto& row : InstallableModules) {
    std::wstring path;
    if (RegistryWrapper::LoadStringW(HKEY_LOCAL_MACHINE, GetInstallationRegistryKey(), row.second.name, path) &&
        !path.empty())
      spared.insert(Lowered(path));
  }
  return spared;
}

}  // namespace

void CleanupCachedPackages(const std::wstring& packagePath) {
  const size_t slash = packagePath.find_last_of(L"\\/");
  Config::FileVersion version;
  // A file name without a version starts nothing.
  if (!ParseVersionString(slash == std::wstring::npos ? packagePath : packagePath.substr(slash + 1), version)) return;
  {
    std::lock_guard<std::mutex> guard(cleanupLock);
    // Stored before the thread starts, so that SparedPackages finds it; the first package given
    // stays the remembered one.
    if (startedBy.empty()) startedBy = packagePath;
  }
  StartPackageCleanupThread();
}

void StartPackageCleanupThread() {
  std::lock_guard<std::mutex> guard(cleanupLock);
  if (cleanupThread.joinable()) return;
  cleanupThread = boost::thread(&PackageCleanupThread);
}

void WaitForPackageCleanup() {
  boost::thread running;
  {
    // Joined outside the lock, which the clean-up itself takes.
    std::lock_guard<std::mutex> guard(cleanupLock);
    running = std::move(cleanupThread);
  }
  if (running.joinable()) running.join();
}

void PackageCleanupThread() {
  std::multimap<Config::FileVersion, std::wstring> packages;
  FindMsiFilesInFolder(GetCommonFilesDir(), packages);
  std::set<Config::FileVersion> versions;
  for (const auto& package : packages) versions.insert(package.first);
  DeletePackagesOfOldVersions(packages, versions, SparedPackages());
}

// The paths in `spared` must already be in lower case, since only the package's side is lowered
// here.
void DeletePackagesOfOldVersions(const std::multimap<Config::FileVersion, std::wstring>& packages,
                                 std::set<Config::FileVersion> versions, const std::set<std::wstring>& spared) {
  if (versions.size() <= 2) return;
  while (versions.size() > 2) versions.erase(versions.begin());
  for (const auto& package : packages) {
    if (versions.count(package.first)) continue;
    if (spared.count(Lowered(package.second))) continue;
    // The folder is shared: a link, or a file that no administrator put there, is not ours to
    // delete with this process's rights.
    const DWORD attributes = GetFileAttributesW(package.second.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
      continue;
    if (!IsOwnedByAdministrators(package.second)) continue;
    LOG_RECORD(Log::Level::Debug, L"inst") << L"Deleting cached package " << package.second;
    DeleteFileW(package.second.c_str());
  }
}

}  // namespace VeldInstaller
