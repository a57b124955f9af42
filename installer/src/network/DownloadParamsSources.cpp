/*
 * Binds the inputs of the download-parameter store to the running process: its own module, the
 * settings singleton, the location lookup and the path of its file. Process only fills in
 * callables, so nothing is read until the store, or another holder of the bundle, invokes one.
 */
#include "DownloadParamsSources.h"

#include "FSUtilBase.h"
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
    const std::wstring path = FSUtilBase::GetModuleFilePathOrEmpty();
    const size_t slash = path.find_last_of(L"\\/");
    // Cuts at the last separator of either kind and drops it: C:\Temp\setup.exe gives C:\Temp. An
    // empty path or a bare file name has no separator and gives an empty folder.
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
  };
  return sources;
}

}  // namespace VeldInstaller
