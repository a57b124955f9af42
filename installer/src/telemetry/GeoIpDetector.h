// Where the machine is: asked of the geo-IP service once per process and kept, encrypted, in
// "installer-cache" for later runs.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace VeldInstaller {

class GeoIpDetector {
 public:
  struct LocationInfo {
    std::wstring country;
    std::wstring countryISO2;
    std::wstring state;
    std::wstring city;
    std::wstring IPAddress;
    std::wstring status;
    // The answer as it was parsed; the cache keeps it.
    std::wstring raw;
    // Every attribute of the answer but latitude and longitude.
    nlohmann::json attributes = nlohmann::json::object();
  };
  using LocationInfoPtr = std::shared_ptr<LocationInfo>;

  // The held location, looked up when none is; empty when every attempt failed.
  static LocationInfoPtr Detect();
  // Writes the cache once per process from the held location.
  static void SaveLocationInfoCache();
  // Forgets the held location and deletes the cache.
  static void ClearLocationInfo();

  static LocationInfoPtr ParseRawInfo(const std::wstring& text);
  static std::wstring EncryptLocationInfo(const std::string& plain);
  static std::string DecryptLocationInfo(const std::string& base64);
  static std::wstring CachePath();

  // The service's address: https://<geo-IP host>/ipservice.asmx.
  static std::wstring Endpoint();

  struct Testing {
    // Another address for the service; empty restores the build's.
    static void SetEndpoint(const std::wstring& url);
    // Forgets what this process holds, as a new process would start.
    static void Reset();
  };

 private:
  static LocationInfoPtr QueryLocationInfo();
  static std::string LoadLocationInfoFromFile();
};

}  // namespace VeldInstaller
