// The installer's validator: the "installerSettings" of a settings document against the
// validator that the installer carries.
#pragma once

#include "JsonSettingsManager.h"

#include <winsim/base.h>

#include <functional>

namespace VeldInstaller {

class JsonSettingsManagerImpl : public JsonSettingsManager {
 public:
  using ResourceReader = std::function<std::string(WORD id)>;
  // Without a reader the process's own resources are read (SettingsSources::Process).
  explicit JsonSettingsManagerImpl(ResourceReader resourceText = ResourceReader());
  ~JsonSettingsManagerImpl() override;

  virtual bool ValidateSettings(const SortedDocument& document);
  virtual bool LoadJsonFile(const std::wstring& path);
  // The errors of a check that another manager made in this one's place.
  void TakeErrorsOf(JsonSettingsManagerImpl& other) { errors = std::move(other.errors); }

 private:
  ResourceReader resourceText;
};

}  // namespace VeldInstaller
