// Documents that others can write reach the installer at several entries: the "-build" settings
// document, a settings file to check, the validator, the DOWNLOAD resource, the user's options. Each refuses one that
// is nested 200 000 levels deep or has no end with an error, instead of ending the process.
#include "AppOptions.h"
#include "BoundedJson.h"
#include "BuildFile.h"
#include "InstallerResources.h"
#include "JsonSettingsManagerImpl.h"
#include "fresh_machine.h"
#include "settings_test_support.h"

#include <winsim/filesystem.h>

#include <gtest/gtest.h>

#include <functional>

using VeldInstaller::JsonSettingsManagerImpl;
namespace fs = winsim::filesystem;

namespace {

// About 1 MB: within the length bound, so that only the nesting refuses it.
std::string Nested(int levels) {
  std::string text = "{\"installerSettings\":";
  for (int i = 1; i < levels; ++i) text += "{\"a\":";
  text += "1";
  return text + std::string(static_cast<size_t>(levels), '}');
}

class BoundedDocumentsTest : public ::testing::Test {
 protected:
  std::wstring Write(const std::wstring& name, const std::string& text) {
    fs::create_directories(fs::path(kFolder));
    fs::ofstream(fs::path(kFolder + name), std::ios::binary) << text;
    return kFolder + name;
  }
  const std::wstring kFolder = L"C:\\Build\\";
  winsim::testing::FreshMachine machine;
  const std::string validator = settings_test::ShippedResource("validator.json");
};

}  // namespace

TEST_F(BoundedDocumentsTest, EveryEntryRefusesDeepOrEndlessDocuments) {
  const std::string deep = Nested(200000);
  // Longer than any document, and valid JSON up to its end.
  const std::string endless = "\"" + std::string(6 << 20, 'x') + "\"";
  const std::wstring validatorFile = Write(L"validator.json", validator);

  struct Entry {
    const char* what;
    std::function<bool(const std::string& text)> refused;  // refused cleanly, as the entry reports it
  };
  const Entry entries[] = {
      {"-build settings document",
       [&](const std::string& text) {
         int32_t code = -1;
         const std::string content = VeldInstaller::GetAppConfigContent(Write(L"s.json", text), &code);
         const int32_t expected = text.size() > BoundedJson::kMaxBytes ? VeldInstaller::BuildCode::SettingsUnreadable
                                                                       : VeldInstaller::BuildCode::SettingsInvalid;
         return content.empty() && code == expected;
       }},
      {"settings file to check",
       [&](const std::string& text) {
         JsonSettingsManagerImpl manager([&](WORD) { return validator; });
         const bool parsed = text.size() <= BoundedJson::kMaxBytes;  // else it does not open
         return !manager.LoadJsonFile(Write(L"check.json", text)) && !manager.Errors().empty() &&
                (manager.Errors()[0].find("doesn't correspond to json format") != std::string::npos) == parsed;
       }},
      {"settings file beside a validator file",
       [&](const std::string& text) {
         JsonSettingsManagerImpl manager([&](WORD) { return validator; });
         return !manager.ValidateFiles(Write(L"pair.json", text), validatorFile) && !manager.Errors().empty();
       }},
      {"validator file",
       [&](const std::string& text) {
         JsonSettingsManagerImpl manager([&](WORD) { return validator; });
         return !manager.ValidateFiles(validatorFile, Write(L"v.json", text)) && !manager.Errors().empty();
       }},
      {"validator resource",
       [&](const std::string& text) {
         JsonSettingsManagerImpl manager([&](WORD) { return text; });
         return !manager.ValidateSettings(JsonSettingsManager::SortedDocument::object()) &&
                manager.Errors() ==
                    std::vector<std::string>{"Error. File validator.json content doesn't correspond to json format."};
       }},
      {"DOWNLOAD resource", [&](const std::string& text) { return VeldInstaller::Parse(text).empty(); }},
      {"the user's options file",
       [&](const std::string& text) { return VeldInstaller::Options::AppSettings(Write(L"app_options.json", text)).is_null();
       }},
  };
  for (const auto& entry : entries) {
    EXPECT_TRUE(entry.refused(deep)) << entry.what << ", nested";
    EXPECT_TRUE(entry.refused(endless)) << entry.what << ", endless";
  }
}

// A settings path that never ends, such as a device, is read only as far as a document can go.
TEST_F(BoundedDocumentsTest, ABuildDocumentWithoutEndIsReadOnlyToTheBound) {
  int32_t code = -1;
  EXPECT_EQ(VeldInstaller::GetAppConfigContent(L"Z:\\dev\\zero", &code), "");
  EXPECT_EQ(code, VeldInstaller::BuildCode::SettingsUnreadable);
}
