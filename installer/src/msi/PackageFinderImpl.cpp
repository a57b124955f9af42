#include "PackageFinderImpl.h"

#include "CheckSignature.h"
#include "InstallableModules.h"
#include "InstallerFolders.h"
#include "Log.h"
#include "MsiDatabase.h"
#include "MsiPackageQueries.h"

#include <winsim/windows.h>

#include <functional>

namespace VeldInstaller {

namespace {

// Each package until stop() tells the walk to end.
void ForEachPackage(const std::wstring& folder, const std::function<void(const std::wstring&)>& visit,
                    const std::function<bool()>& stop) {
  WIN32_FIND_DATAW data = {};
  HANDLE find = FindFirstFileW((folder + L"\\*.msi").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if (stop()) break;
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L".." || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    visit(folder + L"\\" + name);
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

// A file that fails the check and does not even open as a package is a broken download.
void DeleteIfBroken(const std::wstring& path) {
  if (GetMsiPackageVersion(path).empty()) DeleteFileW(path.c_str());
}

}  // namespace

PackageFinderImpl& PackageFinderImpl::Instance() {
  // Never destroyed: a scan still running at process exit must not outlive its object.
  static PackageFinderImpl* instance = new PackageFinderImpl();
  return *instance;
}

void PackageFinderImpl::ProcessingMSIs() {
  boost::lock_guard<boost::recursive_mutex> guard(lock_);
  if (scanThread_.joinable() || stopped_) return;
  scanThread_ = boost::thread([this] { FindMSIs(); });
}

bool PackageFinderImpl::Wait() {
  boost::lock_guard<boost::recursive_mutex> guard(lock_);
  if (scanThread_.joinable()) scanThread_.join();
  return true;
}

std::wstring PackageFinderImpl::GetPackagePath(const std::wstring& moduleName) {
  boost::lock_guard<boost::recursive_mutex> guard(lock_);
  Wait();
  auto found = packages_.find(moduleName);
  return found == packages_.end() ? std::wstring() : found->second;
}

std::wstring PackageFinderImpl::GetMaxVersion() {
  boost::lock_guard<boost::recursive_mutex> guard(lock_);
  Wait();
  return newestVersion_.ToWString();
}

void PackageFinderImpl::Stop() {
  // Set before the lock: a waiter that holds it waits for the scan, which now ends soon.
  stopped_ = true;
  Wait();
}

void PackageFinderImpl::Reset() {
  boost::lock_guard<boost::recursive_mutex> guard(lock_);
  Wait();
  newestVersion_ = Config::FileVersion();
  packages_.clear();
  LOG_RECORD(Log::Level::Debug, L"inst") << "Processing MSIs ...";
  ProcessingMSIs();
}

void PackageFinderImpl::FindMSIs() {
  if (!(newestVersion_ == Config::FileVersion())) return;
  newestVersion_ = FindMaxVersion();
  ForEachPackage(GetCommonFilesDir(), [this](const std::wstring& path) {
    LOG_RECORD(Log::Level::Debug, L"inst") << L"CheckSignature " << path;
    if (CheckSignature(path, L"")) {
      if (Config::FileVersion(GetMsiPackageVersion(path)) == newestVersion_) AddPackage(path);
    } else {
      DeleteIfBroken(path);
    }
  }, [this] { return stopped_.load(); });
}

Config::FileVersion PackageFinderImpl::FindMaxVersion() {
  Config::FileVersion highest;
  const std::wstring& mainPrefix = InstallableModules.at(1).msiPrefix;
  ForEachPackage(GetCommonFilesDir(), [&](const std::wstring& path) {
    if (path.find(mainPrefix) == std::wstring::npos) return;
    LOG_RECORD(Log::Level::Debug, L"inst") << L"CheckSignature " << path;
    if (CheckSignature(path, L"")) {
      const Config::FileVersion version(GetMsiPackageVersion(path));
      if (version > highest) highest = version;
    } else {
      DeleteIfBroken(path);
    }
  }, [this] { return stopped_.load(); });
  return highest;
}

void PackageFinderImpl::AddPackage(const std::wstring& path) {
  if (!PathFileExistsW(path.c_str())) return;
  MsiDatabase database;
  if (!database.Open(path)) return;
  std::wstring code;
  if (database.GetUpgradeCode(code) && !code.empty()) {
    for (const auto& row : InstallableModules) {
      if (code == row.second.upgradeCodeX86 || code == row.second.upgradeCodeX64) {
        packages_.emplace(row.second.name, path);
        break;
      }
    }
  }
  database.Close();
}

}  // namespace VeldInstaller
