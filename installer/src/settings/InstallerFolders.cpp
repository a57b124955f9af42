#include "InstallerFolders.h"

#include "FSUtilBase.h"
#include "Log.h"

#include <winsim/filesystem.h>

#include <mutex>

namespace VeldInstaller {

namespace {

constexpr int kCommonAppData = 0x23;  // CSIDL_COMMON_APPDATA
constexpr wchar_t kProductDisplayName[] = L"Tarn PDF Desktop 14";
constexpr wchar_t kProductInternalName[] = L"TarnPDFDesktop14";

// One lock for the four paths: the first caller computes, the others wait and share the result.
std::recursive_mutex g_mutex;
std::wstring g_root, g_common, g_log, g_temp;

std::wstring Join(const std::wstring& folder, const wchar_t* name) {
  return (winsim::filesystem::path(folder) / name).wstring();
}

// The text of a failed creation, for the caller's record; the path is kept all the same.
bool Create(const std::wstring& folder, std::string* error) {
  try {
    if (!winsim::filesystem::exists(folder)) winsim::filesystem::create_directories(folder);
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

}  // namespace

const std::wstring& GetInstallerRootDir() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (g_root.empty()) {
    std::wstring base = FSUtilBase::GetSpecialFolderPath(kCommonAppData);
    if (base.empty()) base = L"C:\\";
    g_root = Join(base, kProductDisplayName);
    std::string error;
    if (!Create(g_root, &error)) LOG_RECORD(Log::Level::Warning, L"inst") << error;
  }
  return g_root;
}

const std::wstring& GetCommonFilesDir() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (g_common.empty()) {
    g_common = Join(GetInstallerRootDir(), L"Installation");
    std::string error;
    if (!Create(g_common, &error)) LOG_RECORD(Log::Level::Warning, L"inst") << error;
  }
  return g_common;
}

const std::wstring& GetLogDir() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (g_log.empty()) {
    g_log = Join(GetCommonFilesDir(), L"logs");
    std::string error;
    if (!Create(g_log, &error)) LOG_RECORD(Log::Level::Warning, L"inst") << error;
  }
  return g_log;
}

const std::wstring& GetInstallerTempDir() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (g_temp.empty()) g_temp = Join(FSUtilBase::GetTempDir(), kProductInternalName);
  return g_temp;
}

namespace detail {

void ResetInstallerFolders() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_root.clear();
  g_common.clear();
  g_log.clear();
  g_temp.clear();
}

}  // namespace detail

}  // namespace VeldInstaller
