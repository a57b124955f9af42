#include "ExtractJsonSettings.h"

#include "BoundedJson.h"
#include "FSUtilBase.h"
#include "InstallerResources.h"
#include "JsonSettingsManagerImpl.h"
#include "Log.h"
#include "RsaStrings.h"
#include "SettingsKeys.h"

#include <winsim/filesystem.h>
#include <winsim/shellapi.h>
#include <winsim/windows.h>

namespace fs = winsim::filesystem;

namespace VeldInstaller {

namespace {

const wchar_t kTag[] = L"inst";

// The folder of the running installer's file; empty when its path cannot be read.
std::wstring ModuleDirPath() {
  const std::wstring full = FSUtilBase::GetModuleFilePathOrEmpty();
  const size_t slash = full.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : full.substr(0, slash);
}

}  // namespace

void ExtractJsonSettings() {
  const std::wstring folder = ModuleDirPath();
  if (folder.empty()) {
    LOG_RECORD(Log::Level::Error, kTag) << "Failed to get installer location!";
    return;
  }
  std::string text = LoadSettingsResource(GetModuleHandleW(nullptr));
  if (text.empty()) {
    LOG_RECORD(Log::Level::Error, kTag) << "installer app config is empty!";
    return;
  }

  try {
    try {
      const std::string immutableKey = Base64Decode(Keys::kImmutablePrivateKey);
      const std::string documentKey = Base64Decode(Keys::kDocumentPrivateKey);
      JsonSettingsManagerImpl manager;
      const auto document = BoundedJson::Parse<JsonSettingsManager::SortedDocument>(text);
      if (!manager.VerifySettings(document, immutableKey, documentKey))
        LOG_RECORD(Log::Level::Warning, kTag) << "Failed to check app config signature!";
      else if (!manager.ValidateSettings(document))
        LOG_RECORD(Log::Level::Warning, kTag) << "Failed to check if app config valied!";

      const auto readable = BoundedJson::Parse<JsonSettingsManager::SortedDocument>(text);
      const std::string id = readable.at("applicationSettings").at("immutable").at("configId").get<std::string>();
      LOG_RECORD(Log::Level::Debug, kTag) << "app config id:" << id;
      text = readable.dump(1, '\t');
    } catch (const std::exception& e) {
      LOG_RECORD(Log::Level::Warning, kTag) << e.what();
    }

    const std::wstring path = folder + L"\\app-config.json";
    if (fs::exists(fs::path(path))) fs::remove(fs::path(path));
    LOG_RECORD(Log::Level::Debug, kTag) << "saving app config to " << path;
    fs::ofstream out(fs::path(path), std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return;
    out << text;
    out.close();
    LOG_RECORD(Log::Level::Debug, kTag) << "opening " << path;
    ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, kTag) << e.what();
  } catch (...) {
    LOG_RECORD(Log::Level::Error, kTag) << "Unknown error!";
  }
}

}  // namespace VeldInstaller
