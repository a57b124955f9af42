#include "ProgramsAndFeaturesManager.h"

#include "FSUtilBase.h"
#include "FeatureMaker.h"
#include "IUpdater.h"
#include "InstallableModules.h"
#include "InstallerCopyServices.h"
#include "InstallerFolders.h"
#include "InstallerResources.h"
#include "Log.h"
#include "OSVersion.h"
#include "OptionsHelpers.h"
#include "OptionsImpl.h"
#include "RemoveUpdateCheckTask.h"
#include "ProcUtil.h"
#include "RegistryWrapper.h"
#include "StatImpl.h"

#include <winsim/filesystem.h>
#include <winsim/shlobj.h>
#include <winsim/windows.h>

#include <boost/algorithm/string/predicate.hpp>

#include <stdexcept>

namespace ProgramsAndFeaturesManager {

namespace {

const wchar_t kDisplayName[] = L"Tarn PDF Desktop 14";
const wchar_t kPublisher[] = L"Morlend Software GmbH";
// A hanging child must not hang the uninstallation with it.
const DWORD kUnregisterTimeoutMs = 120000;

// Deletes the key when it holds neither values nor keys.
void DeleteIfEmpty(HKEY root, const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  DWORD keys = 0, values = 0;
  const LONG status =
      RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &keys, nullptr, nullptr, &values, nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  if (status == ERROR_SUCCESS && keys == 0 && values == 0) RegDeleteKeyW(root, path.c_str());
}

std::wstring InstalledCopyPath() {
  std::wstring folder = VeldInstaller::GetCommonFilesDir();
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  return folder + VeldInstaller::GetInstallerFileName();
}

std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

std::wstring StartMenuFolder() {
  return FSUtilBase::GetSpecialFolderPath(CSIDL_COMMON_PROGRAMS) + L"\\" + kDisplayName;
}

std::wstring UninstallShortcutPath() {
  return StartMenuFolder() + L"\\Uninstall " + kDisplayName + L".lnk";
}

bool Exists(const std::wstring& path) {
  std::error_code ec;
  return winsim::filesystem::exists(winsim::filesystem::path(path), ec);
}

}  // namespace

void AddApplication() {
  LOG_RECORD(Log::Level::Debug, L"inst") << "Add Uninstall links";
  const std::wstring copy = InstalledCopyPath();
  LOG_RECORD(Log::Level::Debug, L"inst") << L"Installer path: " << copy;
  if (!Exists(copy)) return;
  const std::wstring key = GetUninstallRegistryKey();
  RegistryWrapper::SaveString(HKEY_LOCAL_MACHINE, key, L"DisplayName", kDisplayName);
  RegistryWrapper::SaveString(HKEY_LOCAL_MACHINE, key, L"ModifyPath", Quoted(copy) + L" /modify");
  RegistryWrapper::SaveString(HKEY_LOCAL_MACHINE, key, L"UninstallString", Quoted(copy) + L" /uninstall");
  RegistryWrapper::SaveString(HKEY_LOCAL_MACHINE, key, L"Publisher", kPublisher);
  SetEstimatedSizeOfApp();
  SetDisplayVersion(false);
  try {
    RegistryWrapper::SaveString(HKEY_LOCAL_MACHINE, key, L"DisplayIcon", copy);
  } catch (const std::runtime_error& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << "runtime_error: " << e.what();
  }
}

void SetDisplayVersion(bool onlyIfPresent) {
  const std::wstring key = GetUninstallRegistryKey();
  if (onlyIfPresent && !RegistryWrapper::ValueExist(HKEY_LOCAL_MACHINE, key, L"DisplayVersion")) return;
  // The entry's version is that of the copy it starts, which a newer installer replaces only once
  // it puts its own copy in place.
  RegistryWrapper::SaveString(HKEY_LOCAL_MACHINE, key, L"DisplayVersion", VeldInstaller::InstalledCopyVersion());
}

void UninstallShortcut() {
  if (WinCommon::OSVersion::Instance().GetId() != WinCommon::OSVersion::OSWin10) return;
  const std::wstring link = UninstallShortcutPath();
  LOG_RECORD(Log::Level::Debug, L"inst") << L"Remove " << link;
  DeleteFileW(link.c_str());
}

void RemoveCommonDirShortcut() {
  try {
    const std::wstring folder = StartMenuFolder();
    if (!Exists(folder)) return;
    const std::wstring app = folder + L"\\" + kDisplayName + L".lnk";
    const std::wstring modify = folder + L"\\Uninstall or Modify " + kDisplayName + L".lnk";
    const std::wstring uninstall = UninstallShortcutPath();
    LOG_RECORD(Log::Level::Debug, L"inst")
        << L"RemoveCommonDirShortcuts " << L"\n" << app << L"\n" << modify << L"\n" << uninstall;
    SetFileAttributesW(app.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(app.c_str());
    DeleteFileW(modify.c_str());
    DeleteFileW(uninstall.c_str());
    UninstallShortcut();
    LOG_RECORD(Log::Level::Debug, L"inst") << L"RemoveDirectory " << folder;
    RemoveDirectoryW(folder.c_str());
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Warning, L"inst") << e.what();
  }
}

void RemoveApplication() {
  LOG_RECORD(Log::Level::Debug, L"inst") << "RemoveApplication ... ";
  RegistryWrapper::DeleteSection(HKEY_LOCAL_MACHINE, GetUninstallRegistryKey());

  const std::wstring self = FSUtilBase::GetModuleFilePathOrEmpty();
  if (!self.empty()) {
    const std::wstring line = Quoted(self) + L" /UnregServer";
    LOG_RECORD(Log::Level::Debug, L"inst") << "Unreg installer COM ...";
    LOG_RECORD(Log::Level::Debug, L"inst") << L"call " << line;
    CreateProcessWait(line, 0, kUnregisterTimeoutMs, false, nullptr);
    // Waited for: the copy's run writes a log of its own below the data folder, which goes next.
    VeldInstaller::StartCleanupTempDir(false, kUnregisterTimeoutMs);
  }

  RemoveDesktopShortcut();
  UnSetApplicationAsDefault();
  RemoveQuickLaunchShortCut();
  RemoveCommonDirShortcut();

  const std::wstring installationKey = GetInstallationRegistryKey();
  RegistryWrapper::DeleteKey(HKEY_LOCAL_MACHINE, installationKey.c_str(), L"Updated");
  RegistryWrapper::DeleteSection(HKEY_LOCAL_MACHINE, installationKey);

  const std::wstring root = VeldInstaller::GetInstallerRootDir();
  LOG_RECORD(Log::Level::Debug, L"inst") << L"Cleanup installer root dir " << root;
  // The logs are packed while the logger still tells where they are and at which level it
  // writes; then the log file, which lies in the folder that goes now, is closed.
  if (!root.empty()) VeldInstaller::ZipLogFiles(winsim::filesystem::path(root).parent_path().wstring());
  Log::SetLogger(nullptr);
  if (!root.empty()) VeldInstaller::RemoveFolder(root);
  StatImpl::ProductRemoved();
}

void RemoveUnfinishedInstallation() {
  if (VeldInstaller::Options::IsMainModuleInstalled() ||
      RegistryWrapper::ValueExist(HKEY_LOCAL_MACHINE, GetUninstallRegistryKey(), L"UninstallString"))
    return;
  LOG_RECORD(Log::Level::Debug, L"inst") << "RemoveUnfinishedInstallation ... ";
  // Nothing else would ever remove these: without the main module there is no uninstall entry.
  VeldInstaller::RemoveUpdateCheckTask();
  const std::wstring copy = InstalledCopyPath();
  if (Exists(copy)) {
    LOG_RECORD(Log::Level::Debug, L"inst") << "Unreg installer COM ...";
    CreateProcessWait(Quoted(copy) + L" /UnregServer", 0, kUnregisterTimeoutMs, false, nullptr);
  }
  RegistryWrapper::DeleteSection(HKEY_LOCAL_MACHINE, GetInstallationRegistryKey());
  RegistryWrapper::DeleteSection(HKEY_CURRENT_USER, GetInstallationRegistryKey());
  // The product's key came with the installation's; it goes too once nothing else lies in it.
  DeleteIfEmpty(HKEY_LOCAL_MACHINE, VeldInstaller::GetProductRegistryKey());
  // The data folder goes but for the logs, which tell what happened to the run.
  namespace fs = winsim::filesystem;
  const fs::path logs(VeldInstaller::GetLogDir());
  auto same = [](const fs::path& a, const fs::path& b) { return boost::iequals(a.wstring(), b.wstring()); };
  std::error_code ec;
  for (const fs::path& folder : {fs::path(VeldInstaller::GetInstallerRootDir()), logs.parent_path()}) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path entry = it->path();
      if (same(entry, logs) || same(entry, logs.parent_path())) continue;
      std::error_code removed;
      fs::remove_all(entry, removed);
      if (removed)
        LOG_RECORD(Log::Level::Warning, L"inst") << L"Cannot remove " << entry.wstring() << L": " << removed.message();
    }
  }
}

}  // namespace ProgramsAndFeaturesManager
