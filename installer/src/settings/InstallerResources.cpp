#include "InstallerResources.h"

#include "BoundedJson.h"
#include "Log.h"

#include <winsim/filesystem.h>
#include <winsim/resources.h>
#include <winsim/winver.h>

#include <boost/locale/encoding_utf.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace VeldInstaller {

namespace {

constexpr char kInstallerVersion[] = "14.0.355.3101";
constexpr WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

std::wstring Widen(const std::string& utf8) { return boost::locale::conv::utf_to_utf<wchar_t>(utf8); }

}  // namespace

std::string LoadResourceText(HMODULE module, WORD id, const std::wstring& type) {
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), type.c_str());
  if (!found) return std::string();
  DWORD size = SizeofResource(module, found);
  HGLOBAL loaded = LoadResource(module, found);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (size == 0 || !data) return std::string();
  return std::string(static_cast<const char*>(data), size);
}

std::string LoadSettingsResource(HMODULE module) { return LoadResourceText(module, kSettingsResourceId, L"settings"); }

std::string LoadFeatureMapResource(HMODULE module) {
  return LoadResourceText(module, kFeatureMapResourceId, L"settings");
}

bool GetFileFromResource(const std::wstring& type, const std::wstring& path) {
  std::string bytes = LoadResourceText(GetModuleHandleW(nullptr), kPartnerSdkResourceId, type);
  if (bytes.empty()) return false;

  try {
    winsim::filesystem::path folder = winsim::filesystem::path(path).parent_path();
    if (!folder.empty() && !winsim::filesystem::exists(folder)) winsim::filesystem::create_directories(folder);
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << "Cannot create: " << e.what();
  }

  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(file);
  // A cut-off module must not pass for an extracted one: its user would load a broken file.
  if (!ok || written != bytes.size()) {
    LOG_RECORD(Log::Level::Error, L"inst")
        << "Failed to write " << path << ", LastError: " << (ok ? ERROR_HANDLE_DISK_FULL : error);
    DeleteFileW(path.c_str());
    return false;
  }
  return true;
}

DownloadArguments GetDownloadArguments(HMODULE module) {
  LOG_RECORD(Log::Level::Debug, L"inst") << "reading current downloader params ...";
  std::string text = LoadResourceText(module, kDownloadResourceId, L"DOWNLOAD");
  if (text.empty()) return DownloadArguments();
  return Parse(text);
}

DownloadArguments Parse(const std::string& text) {
  DownloadArguments arguments;
  try {
    auto members = BoundedJson::Parse<nlohmann::json>(text).get<std::map<std::string, std::string>>();
    for (const auto& [name, value] : members) arguments[Widen(name)] = Widen(value);
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << "Failed to parse DownloadArguments: " << e.what();
    return DownloadArguments();
  }
  return arguments;
}

bool Inject(const wchar_t* target, const std::string& downloadText, const std::string& settingsText) {
  HANDLE update = BeginUpdateResourceW(target, FALSE);
  if (!update) {
    LOG_RECORD(Log::Level::Error, L"inst")
        << "Failed to BeginUpdateResource " << (target ? target : L"") << " LastError: " << GetLastError();
    return false;
  }
  if (!UpdateResourceW(update, L"DOWNLOAD", MAKEINTRESOURCEW(kDownloadResourceId), kEnglishUs,
                       const_cast<char*>(downloadText.data()), static_cast<DWORD>(downloadText.size()))) {
    LOG_RECORD(Log::Level::Error, L"inst") << "Failed to UpdateResource DOWNLOAD, LastError: " << GetLastError();
    EndUpdateResourceW(update, TRUE);
    return false;
  }
  if (!UpdateResourceA(update, "settings", MAKEINTRESOURCEA(kSettingsResourceId), kEnglishUs,
                       const_cast<char*>(settingsText.data()), static_cast<DWORD>(settingsText.size()))) {
    LOG_RECORD(Log::Level::Error, L"inst") << "Failed to UpdateResource settings, LastError: " << GetLastError();
    EndUpdateResourceW(update, TRUE);
    return false;
  }
  if (!EndUpdateResourceW(update, FALSE)) {
    DWORD error = GetLastError();
    LOG_RECORD(Log::Level::Error, L"inst") << "Failed to EndUpdateResource, LastError: " << error;
    return false;
  }
  return true;
}

// The file version of the running program, from its version resource; a program built without
// one (the test programs) is the release's version.
std::wstring GetInstallerVersion() {
  static const std::wstring version = [] {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(VS_VERSION_INFO), RT_VERSION);
    HGLOBAL loaded = found ? LoadResource(nullptr, found) : nullptr;
    const void* block = loaded ? LockResource(loaded) : nullptr;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!block || !VerQueryValueW(block, L"\\", reinterpret_cast<void**>(&fixed), &length) ||
        length < sizeof(VS_FIXEDFILEINFO))
      return Widen(kInstallerVersion);
    return std::to_wstring(fixed->dwFileVersionMS >> 16) + L"." + std::to_wstring(fixed->dwFileVersionMS & 0xFFFF) +
           L"." + std::to_wstring(fixed->dwFileVersionLS >> 16) + L"." + std::to_wstring(fixed->dwFileVersionLS & 0xFFFF);
  }();
  return version;
}

std::wstring FileVersionOf(const std::wstring& path) {
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
  if (!size) return std::wstring();
  std::vector<unsigned char> block(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data()) ||
      !VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) ||
      length < sizeof(VS_FIXEDFILEINFO))
    return std::wstring();
  return std::to_wstring(fixed->dwFileVersionMS >> 16) + L"." + std::to_wstring(fixed->dwFileVersionMS & 0xFFFF) +
         L"." + std::to_wstring(fixed->dwFileVersionLS >> 16) + L"." + std::to_wstring(fixed->dwFileVersionLS & 0xFFFF);
}

}  // namespace VeldInstaller
