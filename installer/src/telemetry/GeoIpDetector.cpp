#include "GeoIpDetector.h"

#include "CGeoIPServiceT.h"
#include "InstallerFolders.h"
#include "RsaStrings.h"
#include "SettingsKeys.h"
#include "TelemetryBuildSettings.h"

#include <BoundedJson.h>
#include <ComInitializer.h>
#include <Log.h>

#include <winsim/com.h>
#include <winsim/filesystem.h>
#include <winsim/strings.h>

#include <pugixml.hpp>

#include <atomic>
#include <iterator>
#include <mutex>

namespace fs = winsim::filesystem;

namespace VeldInstaller {

namespace {

std::recursive_mutex g_lock;
GeoIpDetector::LocationInfoPtr g_location;
std::atomic<bool> g_cacheSaved{false};
std::wstring g_endpointOverride;

template <class F>
void LogError(F&& text) {
  try {
    LOG_RECORD(Log::Level::Error, L"inst") << text();
  } catch (...) {
  }
}

}  // namespace

std::wstring GeoIpDetector::Endpoint() {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  if (!g_endpointOverride.empty()) return g_endpointOverride;
  return std::wstring(L"https://") + winsim::FromUtf8(TELEMETRY_GEOIP_HOST) + L"/ipservice.asmx";
}

std::wstring GeoIpDetector::CachePath() { return GetCommonFilesDir() + L"\\installer-cache"; }

GeoIpDetector::LocationInfoPtr GeoIpDetector::Detect() {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  QueryLocationInfo();
  if (!g_location) QueryLocationInfo();
  return g_location;
}

GeoIpDetector::LocationInfoPtr GeoIpDetector::QueryLocationInfo() {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  if (g_location) return g_location;
  try {
    const std::string cached = LoadLocationInfoFromFile();
    std::wstring text;
    if (!cached.empty()) {
      const std::string plain = DecryptLocationInfo(cached);
      if (!plain.empty()) text = winsim::FromUtf8(plain);
    }
    if (!text.empty()) {
      g_location = ParseRawInfo(text);
      if (g_location) return g_location;
    }
    WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
    std::wstring answer;
    HRESULT hr = E_FAIL;
    {
      GeoIp::CGeoIPServiceT<> client(Endpoint(), TELEMETRY_GEOIP_NAMESPACE);
      hr = client.GetLocationInfo(nullptr, &answer);
    }
    if (SUCCEEDED(hr) && !answer.empty()) {
      g_location = ParseRawInfo(answer);
      return g_location;
    }
    LogError([] { return "empty geo location info"; });
  } catch (const std::exception& e) {
    LogError([&] { return std::string(e.what()); });
  }
  return nullptr;
}

std::string GeoIpDetector::LoadLocationInfoFromFile() {
  try {
    const fs::path path = CachePath();
    if (!fs::exists(path)) return std::string();
    // Read like every file of the shared folder: without waiting, and only to a document's bound.
    std::string text;
    if (!BoundedJson::ReadFile(path.wstring(), &text)) return std::string();
    return text;
  } catch (const std::exception& e) {
    LogError([&] { return std::string(e.what()); });
  }
  return std::string();
}

std::string GeoIpDetector::DecryptLocationInfo(const std::string& base64) {
  try {
    return RsaDecryptString(Base64Decode(base64), Base64Decode(Keys::kDocumentPrivateKey));
  } catch (const std::exception& e) {
    LogError([&] { return std::string(e.what()); });
  }
  return std::string();
}

std::wstring GeoIpDetector::EncryptLocationInfo(const std::string& plain) {
  try {
    return winsim::FromUtf8(Base64Encode(RsaEncryptString(plain, Base64Decode(Keys::kDocumentPublicKey))));
  } catch (const std::exception& e) {
    LogError([&] { return std::string(e.what()); });
  }
  return std::wstring();
}

GeoIpDetector::LocationInfoPtr GeoIpDetector::ParseRawInfo(const std::wstring& text) {
  std::string utf8 = winsim::ToUtf8(text);
  const auto start = utf8.find("<geoIP");
  if (start != std::string::npos) utf8 = utf8.substr(start);
  pugi::xml_document document;
  try {
    if (!document.load_buffer(utf8.data(), utf8.size(), pugi::parse_default)) return nullptr;
  } catch (const std::exception& e) {
    LogError([&] { return std::string(e.what()); });
    return nullptr;
  }
  pugi::xml_node element = document.child("geoIP");
  if (!element) return nullptr;
  try {
    auto info = std::make_shared<LocationInfo>();
    element.remove_attribute("latitude");
    element.remove_attribute("longitude");
    for (auto attribute : element.attributes()) info->attributes[attribute.name()] = attribute.value();
    auto field = [&](const char* name) { return winsim::FromUtf8(element.attribute(name).value()); };
    info->country = field("country");
    info->countryISO2 = field("countryISO2");
    info->state = field("state");
    info->city = field("city");
    info->IPAddress = field("IPAddress");
    info->status = field("status");
    info->raw = text;
    return info;
  } catch (const std::exception& e) {
    LogError([&] { return std::string(e.what()); });
  }
  return nullptr;
}

void GeoIpDetector::SaveLocationInfoCache() {
  if (g_cacheSaved) return;
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  if (!g_location) return;
  try {
    g_cacheSaved = true;
    if (g_location->raw.empty()) return;
    const std::wstring cipher = EncryptLocationInfo(winsim::ToUtf8(g_location->raw));
    if (cipher.empty()) return;
    fs::ofstream out(fs::path(CachePath()), std::ios::out | std::ios::trunc);
    if (out) out << winsim::ToUtf8(cipher);
  } catch (const std::exception& e) {
    LogError([&] { return std::string(e.what()); });
  }
}

void GeoIpDetector::ClearLocationInfo() {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  g_location.reset();
  std::error_code ignored;
  fs::remove(fs::path(CachePath()), ignored);
  // A later save in this process must write the cache again, or it would stay deleted.
  g_cacheSaved = false;
}

void GeoIpDetector::Testing::SetEndpoint(const std::wstring& url) {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  g_endpointOverride = url;
}

void GeoIpDetector::Testing::Reset() {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  g_location.reset();
  g_cacheSaved = false;
}

}  // namespace VeldInstaller
