// The process-wide options of the run.
#pragma once

#include "CommandLineArgs.h"
#include "IInstallerSettings.h"
#include "IOptions.h"
#include "OptionsSources.h"

#include <nlohmann/json.hpp>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace VeldInstaller {
class InstallerSettingsImpl;

namespace Options {

// True from the end of the options' set-up until Cleanup.
extern std::atomic<bool> optionsInitialized;

// One application flag's report name ("Run Application"); empty for anything but one flag.
std::string AppFlagDisplayName(uint32_t flag);
// "Main", "Edit", "OCR Advanced", "OCR Standard" for the bits of the mask, in bit order.
std::vector<std::wstring> ModuleDisplayNames(uint32_t modules);
// HKLM "<product key>\settings" DWORD "Verify Peer" in the native view: false when it is 0 or below.
bool ReadVerifyPeerSetting();
// A product of either upgrade code of the main module is installed.
bool IsMainModuleInstalled();

class OptionsImpl : public IOptions {
 public:
  static IOptions& Instance();
  // Puts another options object in place (tests); an empty pointer brings back the default one.
  static void SetInstance(std::shared_ptr<IOptions> options);

  // The process's options: its settings and command line.
  OptionsImpl();
  // Options over the given settings (which then read this object's choices when they save).
  OptionsImpl(InstallerSettingsImpl& settings, const std::wstring& commandLine, OptionsSources sources = {});
  ~OptionsImpl() override;
  OptionsImpl(const OptionsImpl&) = delete;
  OptionsImpl& operator=(const OptionsImpl&) = delete;

  void Cleanup() override;
  std::wstring GetInstallFolder() override { return installFolder; }
  void SetInstallFolder(const std::wstring& folder) override;
  void SetProxySettings(std::shared_ptr<ProxyInfo> proxy) override;
  std::shared_ptr<ProxyInfo> GetProxySettings() override;
  void SaveProxy() override;
  void SetApplyMainFeatures(bool apply) override { applyMainFeatures = apply; }
  bool GetApplyMainFeatures() override { return applyMainFeatures; }
  void SetAppWasRunning(bool running) override { appWasRunning = running; }
  bool GetAppWasRunning() override { return appWasRunning; }
  void SetRunAppAfterUpdate(bool run) override { runAppAfterUpdate = run; }
  std::optional<bool> GetRunAppAfterUpdate() override { return runAppAfterUpdate; }
  void SetExtraMode(ExtraMode_t mode) override { extraMode.store(mode); }
  ExtraMode_t GetExtraMode() override { return extraMode.load(); }
  void SetModulesToInstall(uint32_t modules) override { modulesToInstall = modules; }
  uint32_t GetModulesToInstall() override { return modulesToInstall; }
  void ResetModulesToInstall() override { modulesToInstall = 0; }
  uint32_t GetInstalledModules() override;
  uint32_t GetInstalledModulesCached() override { return installedModules; }
  uint32_t GetOutOfDateModules(uint32_t modules, bool showErrorPopup, bool localFirst,
                               Config::FileVersion* prospective, bool force) override;
  PropertyMap BuildMsiProperties(const std::wstring& moduleName, const std::wstring& packagePath) override;
  bool WaitForProcessingMSIs() override;
  void StartProcessingMSIs() override;
  void SetModuleSize(const std::wstring& moduleName, int32_t size) override;
  int32_t GetModulesSize(uint32_t modules) override;
  int32_t GetModuleSize(const std::wstring& moduleName) override;
  void SetEstimatedSize(int32_t size) override { estimatedSize = size; }
  int32_t GetEstimatedSize() override { return estimatedSize; }
  void SetModuleError(const std::wstring& moduleName, const std::wstring& text) override;
  std::wstring GetModuleError(const std::wstring& moduleName) override;
  void RemoveModuleError(const std::wstring& moduleName) override;
  void ClearModuleErrors() override;
  uint32_t GetModuleErrorCount() override;
  uint32_t GetMainModuleFeatures() override;
  uint32_t GetAvailableFeaturesOfMainModule() override;
  void SetMainModuleFeatures(uint32_t features) override;
  uint32_t GetAvailableFeaturesOfCreateModule() override;
  uint8_t FindModuleBit(const std::wstring& name) override;
  uint32_t ParseModulesList(const std::string& text) override;
  std::string FindParentModule(const std::string& name) override;
  Config::FileVersion GetAppVersion() override { return appVersion; }
  bool IsPackageNewer(const std::wstring& packagePath) override;
  bool HasOptionalModules() override { return (modulesToInstall & 0xE) != 0; }
  uint32_t GetAppFlags() override { return appFlags.load(); }
  void SetAppFlags(uint32_t flags) override { appFlags.store(flags); }
  std::wstring GetInstallLogMode() override { return installLogMode; }
  bool IsLocalMsiPathSet() override { return useLocalMsi; }
  std::wstring GetLocalMsiPath() override { return localMsiPath; }
  ModulePropertyMap GetModuleMsiProperties() override;
  void SetModuleMsiProperties(const ModulePropertyMap& properties) override;
  ModuleFeatureMap GetModuleFeatures() override;
  void SetModuleFeatures(const ModuleFeatureMap& features) override;
  std::wstring GetSelectedOptionsText() override;
  void ReportSelectedOptionsAsync() override;
  std::string GetSslTag() override { return sslTag; }
  std::wstring GetPackageVersion() override;
  void SetPackageVersion(const std::wstring& version) override;
  void SaveAppConfigAsync() override;
  void RemovePreviousAppVersion() override;
  std::shared_ptr<http::Settings> CreateHttpSettings() override;

  // The display names of the modules and integrations chosen for the run, in text order.
  std::set<std::wstring> GetSelectedFeatureNames();
  // "MSI features" of the package: its Feature table has the name.
  static bool HasFeatureInPackage(const std::wstring& feature, const std::wstring& packagePath);
  // The common properties every module install starts from.
  PropertyMap GetCommonMsiProperties() const { return commonMsiProperties; }

  class HttpSettings;

 private:
  void FinalConstruct();
  void ChooseDefaultInstallFolder();
  void LoadProxy();
  void SaveAppSettingsToFile();
  void ReadInstalledMainFeatures();
  void ApplyInstalledMainFeatures();
  void PackageScan();
  void ReportSelectedOptionsThread(ModulePropertyMap properties);
  http::ContentInfo QueryMainPackageInfo();
  std::shared_ptr<http::ContentInfo> MainPackageInfo();
  void JoinAvailableFeaturesThread(const char* function);

  IInstallerSettings& settings;
  std::wstring commandLine;
  CommandLineArgs args;
  OptionsSources sources;

  std::atomic<ExtraMode_t> extraMode{None};
  std::wstring installLogMode;
  std::wstring installFolder;
  std::shared_ptr<ProxyInfo> proxyInfo;  // atomic loads and stores only
  std::map<std::wstring, std::wstring> moduleErrors;
  uint32_t modulesToInstall = 0;
  uint32_t installedModules = 0;
  uint32_t outOfDateModules = 0;
  std::atomic<uint32_t> appFlags{0};
  PropertyMap commonMsiProperties;
  ModulePropertyMap moduleMsiProperties;
  ModuleFeatureMap moduleFeatures;
  struct AvailableFeatures {
    bool computed = false;
    uint32_t mask = 0;
  };
  AvailableFeatures mainAvailableFeatures;
  AvailableFeatures createAvailableFeatures;
  bool useLocalMsi = false;
  std::wstring localMsiPath;
  Config::FileVersion appVersion;
  std::wstring packageVersion;
  std::atomic<bool> mainModuleUpToDate{true};
  std::shared_ptr<http::ContentInfo> mainPackageInfo;  // atomic loads and stores only
  std::unique_ptr<boost::thread> packageScanThread;
  bool applyMainFeatures = false;
  bool appWasRunning = false;
  std::optional<bool> runAppAfterUpdate;
  int32_t estimatedSize = 105;
  std::map<std::wstring, int32_t> moduleSizes;
  nlohmann::json appOptions;
  std::string sslTag;
  std::unique_ptr<boost::thread> reportOptionsThread;
  std::unique_ptr<boost::thread> availableFeaturesThread;
  std::unique_ptr<boost::thread> saveAppConfigThread;

  std::atomic<bool> outOfDateCached{false};
  std::atomic<bool> reportStarted{false};
  // Written by worker threads while the interface thread reads them.
  std::mutex errorsLock;
  std::mutex packageVersionLock;
  std::mutex scanLock;
  std::mutex featureNamesLock;
  bool featureNamesAsked = false;
  uint32_t featureNamesMain = 0, featureNamesCreate = 0;
  std::string featureMapText;
  std::mutex featureMapLock;
  bool initializedHere = false;
};

}  // namespace Options
}  // namespace VeldInstaller
