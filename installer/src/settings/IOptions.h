// The options of the run: what this run of the installer is going to do.
#pragma once

#include "ExtraMode.h"
#include "FileVersion.h"
#include "HttpClient.h"
#include "PropertyMaps.h"
#include "ProxyInfo.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace VeldInstaller {
namespace Options {

class IOptions {
 public:
  // Joins and releases the background threads.
  virtual void Cleanup() = 0;
  virtual std::wstring GetInstallFolder() = 0;
  // Also the "INSTALL_FOLDER" property and the registry value of that name.
  virtual void SetInstallFolder(const std::wstring& folder) = 0;
  virtual void SetProxySettings(std::shared_ptr<ProxyInfo> proxy) = 0;
  virtual std::shared_ptr<ProxyInfo> GetProxySettings() = 0;
  // Writes the proxy record into "app_options.json".
  virtual void SaveProxy() = 0;
  virtual void SetApplyMainFeatures(bool apply) = 0;
  virtual bool GetApplyMainFeatures() = 0;
  virtual void SetAppWasRunning(bool running) = 0;
  virtual bool GetAppWasRunning() = 0;
  virtual void SetRunAppAfterUpdate(bool run) = 0;
  virtual std::optional<bool> GetRunAppAfterUpdate() = 0;
  virtual void SetExtraMode(ExtraMode_t mode) = 0;
  virtual ExtraMode_t GetExtraMode() = 0;
  virtual void SetModulesToInstall(uint32_t modules) = 0;
  virtual uint32_t GetModulesToInstall() = 0;
  virtual void ResetModulesToInstall() = 0;
  // Probes the installed products now.
  virtual uint32_t GetInstalledModules() = 0;
  // The modules found installed when the options were set up.
  virtual uint32_t GetInstalledModulesCached() = 0;
  // Installed modules older than the package the run would install; 0x80000000 on failure.
  // The answer is kept until a call passes force.
  virtual uint32_t GetOutOfDateModules(uint32_t modules, bool showErrorPopup, bool localFirst,
                                       Config::FileVersion* prospective, bool force) = 0;
  virtual PropertyMap BuildMsiProperties(const std::wstring& moduleName, const std::wstring& packagePath) = 0;
  // Waits for the package scan; false once the installed main module was found older.
  virtual bool WaitForProcessingMSIs() = 0;
  virtual void StartProcessingMSIs() = 0;
  virtual void SetModuleSize(const std::wstring& moduleName, int32_t size) = 0;
  virtual int32_t GetModulesSize(uint32_t modules) = 0;
  // -1 when unknown.
  virtual int32_t GetModuleSize(const std::wstring& moduleName) = 0;
  virtual void SetEstimatedSize(int32_t size) = 0;
  virtual int32_t GetEstimatedSize() = 0;
  virtual void SetModuleError(const std::wstring& moduleName, const std::wstring& text) = 0;
  virtual std::wstring GetModuleError(const std::wstring& moduleName) = 0;
  virtual void RemoveModuleError(const std::wstring& moduleName) = 0;
  virtual void ClearModuleErrors() = 0;
  virtual uint32_t GetModuleErrorCount() = 0;
  virtual uint32_t GetMainModuleFeatures() = 0;
  virtual uint32_t GetAvailableFeaturesOfMainModule() = 0;
  virtual void SetMainModuleFeatures(uint32_t features) = 0;
  virtual uint32_t GetAvailableFeaturesOfCreateModule() = 0;
  // 1, 2, 4 or 8 for a module or a feature of one; 0 for none.
  virtual uint8_t FindModuleBit(const std::wstring& name) = 0;
  virtual uint32_t ParseModulesList(const std::string& text) = 0;
  virtual std::string FindParentModule(const std::string& name) = 0;
  virtual Config::FileVersion GetAppVersion() = 0;
  // The package is not older than the installed application.
  virtual bool IsPackageNewer(const std::wstring& packagePath) = 0;
  virtual bool HasOptionalModules() = 0;
  virtual uint32_t GetAppFlags() = 0;
  virtual void SetAppFlags(uint32_t flags) = 0;
  // The MSI log letters of this run; empty for none.
  virtual std::wstring GetInstallLogMode() = 0;
  virtual bool IsLocalMsiPathSet() = 0;
  virtual std::wstring GetLocalMsiPath() = 0;
  virtual ModulePropertyMap GetModuleMsiProperties() = 0;
  virtual void SetModuleMsiProperties(const ModulePropertyMap& properties) = 0;
  virtual ModuleFeatureMap GetModuleFeatures() = 0;
  virtual void SetModuleFeatures(const ModuleFeatureMap& features) = 0;
  virtual std::wstring GetSelectedOptionsText() = 0;
  virtual void ReportSelectedOptionsAsync() = 0;
  virtual std::string GetSslTag() = 0;
  // The version text in the file names of the packages this run fetches.
  virtual std::wstring GetPackageVersion() = 0;
  virtual void SetPackageVersion(const std::wstring& version) = 0;
  virtual void SaveAppConfigAsync() = 0;
  virtual void RemovePreviousAppVersion() = 0;
  // The settings every HTTP client of the installer is made with.
  virtual std::shared_ptr<http::Settings> CreateHttpSettings() = 0;
  virtual ~IOptions() = default;
};

}  // namespace Options
}  // namespace VeldInstaller
