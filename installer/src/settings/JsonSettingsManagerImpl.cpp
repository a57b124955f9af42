/*
 * Checks the "installerSettings" part of a settings document against the validator.json text that
 * a resource supplies, and leaves the reasons for a failure in the inherited errors list.
 * LoadJsonFile reads and parses a file, then hands it to ValidateSettings, which parses the
 * validator anew on each call and lets the inherited Validate compare the two. Both clear errors
 * on entry, so a caller must read them before the next check.
 */
#include "JsonSettingsManagerImpl.h"

#include "BoundedJson.h"
#include "SettingsSources.h"

#include <winsim/filesystem.h>

#include <boost/format.hpp>

namespace fs = winsim::filesystem;

namespace VeldInstaller {

JsonSettingsManagerImpl::JsonSettingsManagerImpl(ResourceReader reader) : resourceText(std::move(reader)) {
  // The default asks SettingsSources::Process() at each read, not once here.
  if (!resourceText) resourceText = [](WORD id) { return SettingsSources::Process().resourceText(id); };
}

JsonSettingsManagerImpl::~JsonSettingsManagerImpl() = default;

bool JsonSettingsManagerImpl::ValidateSettings(const SortedDocument& document) {
  errors.clear();
  std::string text = resourceText(kValidatorResourceId);
  if (text.empty()) {
    errors.push_back("Error. Installer cannot load validator.json.");
    return false;
  }
  SortedDocument validator;
  try {
    validator = BoundedJson::Parse<SortedDocument>(text);
  } catch (const nlohmann::json::parse_error&) {
    errors.push_back("Error. File validator.json content doesn't correspond to json format.");
    return false;
  }
  try {
    // Only this one member is copied, so other top-level members are not judged. When it is
    // missing, at() throws and the text of the exception becomes the error.
    SortedDocument settings = SortedDocument::object();
    settings["installerSettings"] = document.at("installerSettings");
    return Validate(settings, validator);
  } catch (const std::exception& e) {
    errors.push_back(e.what());
    return false;
  }
}

bool JsonSettingsManagerImpl::LoadJsonFile(const std::wstring& path) {
  errors.clear();
  const std::string shown = fs::path(path).string();
  std::error_code ec;
  if (!fs::exists(path, ec)) errors.push_back((boost::format("Error. File \"%1%\" does not exist.") % shown).str());
  std::string text;
  bool opened = false;
  try {
    opened = BoundedJson::ReadFile(path, &text);
  } catch (const std::exception& e) {
    errors.push_back(e.what());
  }
  if (!opened) {
    errors.push_back((boost::format("Error. File \"%1%\" can not be opened.") % shown).str());
    return false;
  }
  SortedDocument document;
  try {
    document = BoundedJson::Parse<SortedDocument>(text);
  } catch (const nlohmann::json::parse_error&) {
    errors.push_back((boost::format("Error. File \"%1%\" content doesn't correspond to json format.") % shown).str());
    // A file that opens but does not parse leaves two messages.
    errors.push_back((boost::format("Error. File \"%1%\" can not be opened.") % shown).str());
    return false;
  }
  return ValidateSettings(document);
}

}  // namespace VeldInstaller
