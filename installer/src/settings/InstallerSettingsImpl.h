// The process's settings: the signed settings document of the build, verified, validated and
// merged with what an earlier installation left in "app-config.json".
#pragma once

#include "IInstallerSettings.h"
#include "JsonSettingsManagerImpl.h"
#include "SettingsSources.h"

#include "CommandLineArgs.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace VeldInstaller {
namespace Options {
class IOptions;
}
namespace detail {
struct CheckedDocument;
}

class InstallerSettingsImpl : public IInstallerSettings {
 public:
  static InstallerSettingsImpl& Instance();

  // The process's settings document parsed and checked now, on the calling thread, for the
  // process's object to take when it loads that same document: a start has it made on a thread
  // of its own beside its logging and resources. The check writes nothing and records nothing;
  // the records of the load are the load's. MarkDocumentCheckAhead must come first, before the
  // process's object can be made.
  static void MarkDocumentCheckAhead();
  static void CheckDocumentAhead();

  // Reads from the process's own sources.
  InstallerSettingsImpl();
  // Reads from the given ones; the process's object uses SettingsSources::Process.
  explicit InstallerSettingsImpl(SettingsSources sources);
  ~InstallerSettingsImpl() override;
  InstallerSettingsImpl(const InstallerSettingsImpl&) = delete;
  InstallerSettingsImpl& operator=(const InstallerSettingsImpl&) = delete;

  bool IsSettingsValid() const override { return settingsValid.load(); }
  std::wstring GetConfigId() const override;
  std::wstring GetProductName() const override { return productName; }
  bool IsB2B() const override { return isB2B.load(); }
  bool IsTerminalServer() const override { return isTerminalServer.load(); }
  void GetApplicationFlags(uint32_t& flags) const override;
  void GetModulesToInstall(uint32_t& modules) const override;
  PropertyMap GetMainModuleMsiProperties() const override;
  ModuleFeatureMap GetDefaultFeatures() const override;
  void GetCommandLineAppFlags(uint32_t& flags) override;
  void GetCommandLineDriveProperties(ModulePropertyMap& properties) const override;
  void GetCommandLineIntegrationProperties(ModuleFeatureMap& features) const override;
  void GetFeaturePropertyTable(PropertyMap& properties, uint32_t features) const override;
  bool GetHiddenButtons() const override;
  const std::vector<std::string>* GetSettingsErrors() const override { return &manager.Errors(); }
  uint32_t GetShowFlags() const override { return showFlags.load(); }
  bool IsUpdateOnStartUp() const override;
  int32_t GetSourcePriorityForMSIs() const override { return sourcePriority; }
  void SaveAppConfig(bool refreshDownloadParams) override;
  std::wstring GetOrGenerateInstallationID() override;
  void SaveDrivesSettings(const std::wstring& moduleName) override;
  void SetConfigIdChanged(bool changed) override { configIdChanged.exchange(changed); }
  bool IsConfigIdChanged() const override { return configIdChanged.load(); }
  void RestartServices() override;
  void SaveAppConfigOnUpdate(bool refreshDownloadParams) override;
  const std::string& GetRevorPartnerId() const override { return partnerId; }

  // Full path of "app-config.json"; computed at every call.
  std::wstring GetAppConfigPath() const;
  // Serialises the document as the application reads it and replaces the file as a whole.
  void WriteAppConfig(const JsonSettingsManager::OrderedDocument& file) const;

  // The options whose choices the saves write; none: the process's options.
  void BindOptions(Options::IOptions* options) { boundOptions.store(options); }
  void UnbindOptions(Options::IOptions* options) { boundOptions.compare_exchange_strong(options, nullptr); }

  // The document as loaded and patched; read-only after construction.
  const JsonSettingsManager::OrderedDocument& Document() const { return document; }
  bool IsInitialized() const { return initialized.load(); }

 protected:
  void FinalConstruct();
  bool LoadJsonSettings();
  // The check made ahead of this load when it is of the same document; none otherwise.
  std::optional<detail::CheckedDocument> TakeCheckedAhead(const std::string& text);
  void PatchExistentSettings();
  // "updates"."check" from the administrators' record of it, which every save of
  // "app-config.json" writes: that file any user may rewrite.
  void TakeAdministratorsUpdateCheck();
  void ReadImmutableFlags();
  // Step 7 of the construction: the members derived from "installerSettings".
  void ReadInstallerSettings();

 private:
  SettingsSources sources;
  std::atomic<bool> initialized{false};
  std::atomic<bool> isB2B{false};
  std::atomic<bool> isTerminalServer{false};
  JsonSettingsManager::OrderedDocument document;
  std::atomic<bool> settingsValid{false};
  std::wstring productName = L"Tarn PDF Desktop 14";
  JsonSettingsManagerImpl manager;
  std::atomic<uint32_t> showFlags{0};
  int32_t sourcePriority = 0;
  std::optional<bool> internetBrowsersAddOns;
  std::optional<bool> msOfficeAddIns;
  std::optional<bool> winExplorerPreviewPlugin;
  std::atomic<bool> configIdChanged{false};
  std::string partnerId = "uwlcyvx_m0";

  CommandLineArgs args;
  // The defaults of the main module's properties, fixed by the first call.
  mutable std::once_flag baseTableOnce;
  mutable PropertyMap baseTable;
  // An id made here is kept for the run, so that every save writes the same one.
  std::mutex installationIdLock;
  std::wstring generatedInstallationId;
  std::atomic<bool> appConfigSavedOnUpdate{false};
  std::atomic<Options::IOptions*> boundOptions{nullptr};
  Options::IOptions& RunOptions() const;

  // Filled by the first call that finds it empty; concurrent first calls take turns.
  mutable std::mutex configIdLock;
  mutable std::wstring configId;
};

}  // namespace VeldInstaller
