// The process's settings: the signed settings document of the build, verified, validated and
// merged with what an earlier installation left in "app-config.json".
#pragma once

#include "IInstallerSettings.h"
#include "JsonSettingsManagerImpl.h"
#include "SettingsSources.h"

#include <atomic>
#include <mutex>

namespace VeldInstaller {

class InstallerSettingsImpl : public IInstallerSettings {
 public:
  static InstallerSettingsImpl& Instance();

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
  const std::vector<std::string>* GetSettingsErrors() const override { return &manager.Errors(); }
  void SetConfigIdChanged(bool changed) override { configIdChanged.store(changed); }
  bool IsConfigIdChanged() const override { return configIdChanged.load(); }

  // The document as loaded and patched; read-only after construction.
  const JsonSettingsManager::OrderedDocument& Document() const { return document; }
  bool IsInitialized() const { return initialized.load(); }

 protected:
  void FinalConstruct();
  bool LoadJsonSettings();
  void PatchExistentSettings();
  void ReadImmutableFlags();

 private:
  SettingsSources sources;
  std::atomic<bool> initialized{false};
  std::atomic<bool> isB2B{false};
  std::atomic<bool> isTerminalServer{false};
  JsonSettingsManager::OrderedDocument document;
  std::atomic<bool> settingsValid{false};
  std::wstring productName = L"Tarn PDF Desktop 14";
  JsonSettingsManagerImpl manager;
  std::atomic<bool> configIdChanged{false};

  // Filled by the first call that finds it empty; concurrent first calls take turns.
  mutable std::mutex configIdLock;
  mutable std::wstring configId;
};

}  // namespace VeldInstaller
