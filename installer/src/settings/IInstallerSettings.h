// The installer's settings as the rest of the program sees them.
#pragma once

#include "PropertyMaps.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VeldInstaller {

class IInstallerSettings {
 public:
  // The document loaded, both signatures verified and the validator passed.
  virtual bool IsSettingsValid() const = 0;
  // "applicationSettings"."immutable"."configId"; raises the JSON library's error when it is
  // missing or not a string.
  virtual std::wstring GetConfigId() const = 0;
  virtual std::wstring GetProductName() const = 0;
  virtual bool IsB2B() const = 0;
  virtual bool IsTerminalServer() const = 0;
  // Application flags of the document (0x2 default program ... 0x400 check for updates).
  virtual void GetApplicationFlags(uint32_t& flags) const = 0;
  // Module mask of the document: 1 main, 2 edit, 4 ocr, 8 ocr-tess.
  virtual void GetModulesToInstall(uint32_t& modules) const = 0;
  virtual PropertyMap GetMainModuleMsiProperties() const = 0;
  // One entry: the main module's name to its default feature mask.
  virtual ModuleFeatureMap GetDefaultFeatures() const = 0;
  // Applies the flag switches to the mask, and "/show_thank_you" to the show flags.
  virtual void GetCommandLineAppFlags(uint32_t& flags) = 0;
  virtual void GetCommandLineDriveProperties(ModulePropertyMap& properties) const = 0;
  virtual void GetCommandLineIntegrationProperties(ModuleFeatureMap& features) const = 0;
  // Adds the properties that match an installed main module.
  virtual void GetFeaturePropertyTable(PropertyMap& properties, uint32_t features) const = 0;
  // The cancel button of the install view is hidden.
  virtual bool GetHiddenButtons() const = 0;
  // Texts collected by the last verification and validation.
  virtual const std::vector<std::string>* GetSettingsErrors() const = 0;
  virtual uint32_t GetShowFlags() const = 0;
  virtual bool IsUpdateOnStartUp() const = 0;
  // 0 the server first, 1 the local file system first.
  virtual int32_t GetSourcePriorityForMSIs() const = 0;
  // Writes "app-config.json" for the installed product.
  virtual void SaveAppConfig(bool refreshDownloadParams) = 0;
  virtual std::wstring GetOrGenerateInstallationID() = 0;
  // Writes the module's drive choices to the registry.
  virtual void SaveDrivesSettings(const std::wstring& moduleName) = 0;
  virtual void SetConfigIdChanged(bool changed) = 0;
  // An existing "app-config.json" belongs to another configuration.
  virtual bool IsConfigIdChanged() const = 0;
  // Restarts the product's services that run.
  virtual void RestartServices() = 0;
  // Once per process, in runs that changed the product: SaveAppConfig, then RestartServices.
  virtual void SaveAppConfigOnUpdate(bool refreshDownloadParams) = 0;
  virtual const std::string& GetRevorPartnerId() const = 0;
  virtual ~IInstallerSettings() = default;
};

// "Software\<product display name>", under the root the caller chooses.
std::wstring GetProductRegistryKey();

}  // namespace VeldInstaller
