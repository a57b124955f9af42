// The installer's settings as the rest of the program sees them.
#pragma once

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
  // Texts collected by the last verification and validation.
  virtual const std::vector<std::string>* GetSettingsErrors() const = 0;
  virtual void SetConfigIdChanged(bool changed) = 0;
  // An existing "app-config.json" belongs to another configuration.
  virtual bool IsConfigIdChanged() const = 0;
  virtual ~IInstallerSettings() = default;
};

// "Software\<product display name>", under the root the caller chooses.
std::wstring GetProductRegistryKey();

}  // namespace VeldInstaller
