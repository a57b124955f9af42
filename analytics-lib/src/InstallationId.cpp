#include "InstallationId.h"

#include "TextUtil.h"

#include <BoundedJson.h>
#include <GuidUtil.h>
#include <Log.h>

#include <winsim/filesystem.h>
#include <winsim/shlobj.h>

#include <nlohmann/json.hpp>

#include <mutex>

namespace fs = winsim::filesystem;

namespace AnalyticsLib {

const wchar_t kProductDisplayName[] = L"Tarn PDF Desktop 14";

namespace {
// The id is read and filled under the lock only: a string read while another thread fills it
// would be a data race.
std::mutex g_idMutex;
std::wstring g_installationId;
}  // namespace

std::wstring GetCommonFilesDir() {
  wchar_t base[MAX_PATH] = {};
  std::wstring dir;
  if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, base)))
    dir = std::wstring(base) + L"\\" + kProductDisplayName + L"\\Installation";
  else
    dir = std::wstring(L"C:\\") + kProductDisplayName + L"\\Installation";
  try {
    if (!fs::exists(dir)) fs::create_directories(dir);
  } catch (const std::exception& e) {
    try {
      LOG_RECORD(Log::Level::Error, L"anal") << "Cannot create: " << e.what();
    } catch (...) {
    }
  }
  return dir;
}

std::wstring GetOrGenarateInstallationID() {
  std::lock_guard<std::mutex> lock(g_idMutex);
  if (!g_installationId.empty()) return g_installationId;
  try {
    // Every user may write the file: it is read only to the bound of a document.
    const std::wstring config = GetCommonFilesDir() + L"\\app-config.json";
    std::string text;
    if (BoundedJson::ReadFile(config, &text)) {
      const auto document = BoundedJson::Parse<nlohmann::json>(text);
      const auto& settings = document.at("applicationSettings").at("mutable");
      if (settings.is_object() && settings.contains("installationID"))
        g_installationId = FromUtf8(settings["installationID"].get<std::string>());
    }
  } catch (const std::exception& e) {
    try {
      LOG_RECORD(Log::Level::Warning, L"anal")
          << "Failed to GetOrGenarateInstallationID: " << e.what() << ". Reset installationID! Bug!";
    } catch (...) {
    }
    g_installationId.clear();
  } catch (...) {
    try {
      LOG_RECORD(Log::Level::Warning, L"anal") << "Failed to GetOrGenarateInstallationID! Reset installationID! Bug!";
    } catch (...) {
    }
    g_installationId.clear();
  }
  if (g_installationId.empty()) {
    try {
      LOG_RECORD(Log::Level::Debug, L"anal") << "Generate new installationID ...";
    } catch (...) {
    }
    g_installationId = GuidUtil::GenerateGuid(true);
    try {
      LOG_RECORD(Log::Level::Debug, L"anal") << "installationID = " << ToUtf8(g_installationId);
    } catch (...) {
    }
  }
  return g_installationId;
}

namespace detail {
void ResetInstallationIdForTesting() {
  std::lock_guard<std::mutex> lock(g_idMutex);
  g_installationId.clear();
}
}  // namespace detail

}  // namespace AnalyticsLib
