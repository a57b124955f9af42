// Options that answer neutral values, for tests that replace the process's options and need
// only a few of their answers: derive and override those.
#pragma once

#include "IOptions.h"

namespace options_test {

class OptionsStub : public VeldInstaller::Options::IOptions {
 public:
  using PropertyMap = VeldInstaller::PropertyMap;
  using ModulePropertyMap = VeldInstaller::ModulePropertyMap;
  using ModuleFeatureMap = VeldInstaller::ModuleFeatureMap;
  using ExtraMode_t = VeldInstaller::Options::ExtraMode_t;
  using ProxyInfo = VeldInstaller::Options::ProxyInfo;

  void Cleanup() override {}
  std::wstring GetInstallFolder() override { return {}; }
  void SetInstallFolder(const std::wstring&) override {}
  void SetProxySettings(std::shared_ptr<ProxyInfo>) override {}
  std::shared_ptr<ProxyInfo> GetProxySettings() override { return std::make_shared<ProxyInfo>(); }
  void SaveProxy() override {}
  void SetApplyMainFeatures(bool) override {}
  bool GetApplyMainFeatures() override { return false; }
  void SetAppWasRunning(bool) override {}
  bool GetAppWasRunning() override { return false; }
  void SetRunAppAfterUpdate(bool) override {}
  std::optional<bool> GetRunAppAfterUpdate() override { return {}; }
  void SetExtraMode(ExtraMode_t mode) override { extraMode = mode; }
  ExtraMode_t GetExtraMode() override { return extraMode; }
  void SetModulesToInstall(uint32_t) override {}
  uint32_t GetModulesToInstall() override { return 0; }
  void ResetModulesToInstall() override {}
  uint32_t GetInstalledModules() override { return 0; }
  uint32_t GetInstalledModulesCached() override { return 0; }
  uint32_t GetOutOfDateModules(uint32_t, bool, bool, Config::FileVersion*, bool) override { return 0; }
  PropertyMap BuildMsiProperties(const std::wstring&, const std::wstring&) override { return {}; }
  bool WaitForProcessingMSIs() override { return true; }
  void StartProcessingMSIs() override {}
  void SetModuleSize(const std::wstring&, int32_t) override {}
  int32_t GetModulesSize(uint32_t) override { return 0; }
  int32_t GetModuleSize(const std::wstring&) override { return -1; }
  void SetEstimatedSize(int32_t) override {}
  int32_t GetEstimatedSize() override { return 105; }
  void SetModuleError(const std::wstring&, const std::wstring&) override {}
  std::wstring GetModuleError(const std::wstring&) override { return {}; }
  void RemoveModuleError(const std::wstring&) override {}
  void ClearModuleErrors() override {}
  uint32_t GetModuleErrorCount() override { return 0; }
  uint32_t GetMainModuleFeatures() override { return 0; }
  uint32_t GetAvailableFeaturesOfMainModule() override { return 0; }
  void SetMainModuleFeatures(uint32_t) override {}
  uint32_t GetAvailableFeaturesOfCreateModule() override { return 0; }
  uint8_t FindModuleBit(const std::wstring&) override { return 0; }
  uint32_t ParseModulesList(const std::string&) override { return 0; }
  std::string FindParentModule(const std::string&) override { return {}; }
  Config::FileVersion GetAppVersion() override { return {}; }
  bool IsPackageNewer(const std::wstring&) override { return true; }
  bool HasOptionalModules() override { return false; }
  uint32_t GetAppFlags() override { return appFlags; }
  void SetAppFlags(uint32_t flags) override { appFlags = flags; }
  std::wstring GetInstallLogMode() override { return {}; }
  bool IsLocalMsiPathSet() override { return false; }
  std::wstring GetLocalMsiPath() override { return {}; }
  ModulePropertyMap GetModuleMsiProperties() override { return moduleProperties; }
  void SetModuleMsiProperties(const ModulePropertyMap& properties) override { moduleProperties = properties; }
  ModuleFeatureMap GetModuleFeatures() override { return {}; }
  void SetModuleFeatures(const ModuleFeatureMap&) override {}
  std::wstring GetSelectedOptionsText() override { return {}; }
  void ReportSelectedOptionsAsync() override {}
  std::string GetSslTag() override { return {}; }
  std::wstring GetPackageVersion() override { return {}; }
  void SetPackageVersion(const std::wstring&) override {}
  void SaveAppConfigAsync() override {}
  void RemovePreviousAppVersion() override {}
  std::shared_ptr<http::Settings> CreateHttpSettings() override { return nullptr; }

  ExtraMode_t extraMode = VeldInstaller::Options::None;
  uint32_t appFlags = 0;
  ModulePropertyMap moduleProperties;
};

}  // namespace options_test
