// Where the machine is: asked of the geo-IP service once per process and kept, encrypted, in
// "installer-cache" for later runs.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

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
  // Makes the first lookup of the process now, on the calling thread, for a later Detect: the
  // service gets the same request, the first Detect takes the answer and writes the records the
  // lookup would have written, in its own place in the log. Nothing when a Detect came first.
  // A run that will ask anyway starts it on a thread of its own at its start, beside its other
  // work; MarkLookupAhead must come before, on the thread that decided.
  static void MarkLookupAhead();
  static void LookUpAhead();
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
  // The records a lookup would write, in their order, for a lookup made ahead of its place.
  using Records = std::vector<std::string>;
  static LocationInfoPtr QueryLocationInfo();
  static LocationInfoPtr LookUp(Records* records);
  static std::string LoadLocationInfoFromFile(Records* records);
  static std::string DecryptLocationInfo(const std::string& base64, Records* records);
  static LocationInfoPtr ParseRawInfo(const std::wstring& text, Records* records);
};

}  // namespace VeldInstaller
