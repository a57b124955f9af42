#include "DownloadParamsSources.h"

#include "GeoIpDetector.h"
#include "InstallerResources.h"
#include "InstallerSettingsImpl.h"
#include "Log.h"
#include "StatImpl.h"

#include <winsim/process.h>

#include <vector>

namespace VeldInstaller {

DownloadParamsSources DownloadParamsSources::Process() {
  DownloadParamsSources sources;
  sources.resourceParams = [] { return GetDownloadArguments(GetModuleHandleW(nullptr)); };
  sources.configId = []() -> std::wstring {
    // A settings document without a configuration id is valid here: there is none to drop.
    try {
      return InstallerSettingsImpl::Instance().GetConfigId();
    } catch (const std::exception& e) {
      LOG_RECORD(Log::Level::Debug, L"inst") << "no configId: " << e.what();
      return std::wstring();
    }
  };
  sources.installationId = [] { return InstallerSettingsImpl::Instance().GetOrGenerateInstallationID(); };
  sources.countryIso2 = []() -> std::wstring {
    auto location = GeoIpDetector::Detect();
    return location ? location->countryISO2 : std::wstring();
  };
  sources.moduleDir = []() -> std::wstring {
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 || n >= buffer.size()) return std::wstring();
    std::wstring path(buffer.data(), n);
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
  };
  return sources;
}

}  // namespace VeldInstaller
