// "app-config.json" as the installer writes it for the product and reads it back in a later run.
#include "options_stub.h"
#include "options_test_support.h"

#include "JsonSettingsManagerImpl.h"
#include "RegistryWrapper.h"
#include "RsaStrings.h"
#include "StatImpl.h"

#include <winsim/security.h>

#include <regex>

using namespace VeldInstaller;
using namespace options_test;

namespace {

class AppConfigTest : public RunTest {
 protected:
  // The run's settings with the given options as the run's choices.
  InstallerSettingsImpl& Settings(const std::string& document = SignedSettings(), const std::wstring& line = L"") {
    settings = std::make_unique<InstallerSettingsImpl>(Sources(document, L"\"C:\\Temp\\setup.exe\" " + line));
    settings->BindOptions(&run);
    return *settings;
  }
  static std::string Id(const Ordered& file) {
    return file["applicationSettings"]["mutable"].value("installationID", std::string());
  }
  OptionsStub run;
};

}  // namespace

TEST_F(AppConfigTest, TheFileIsTabIndentedCrLfSignedAndCarriesTheRunsChoices) {
  run.appFlags = 0x40 | 0x100;
  run.moduleProperties[L"main"][L"ENABLE_CHECK_UPDATES"] = L"0";
  originParams = {{L"download_link", L"https://dl.example/"}, {L"empty", L""}, {L"Affiliate", L"Grüße"}};
  Settings().SaveAppConfig(false);
  const std::string text = ReadFile(kAppConfig);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.rfind("{\r\n\t\"applicationSettings\": {\r\n\t\t\"immutable\": {\r\n\t\t\t\"", 0), 0u);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(std::regex_search(text, std::regex("[^\r]\n")), false) << "every line ends with CR LF";
  EXPECT_NE(text.find("\"Affiliate\": \"Grüße\""), std::string::npos) << "UTF-8 as it is";

  const Ordered file = Ordered::parse(text);
  ASSERT_EQ(file.size(), 1u);
  const Ordered& m = file["applicationSettings"]["mutable"];
  EXPECT_EQ(file["applicationSettings"].begin().key(), "immutable");
  EXPECT_EQ(m["miniMessenger"], 1);
  EXPECT_EQ(m["appTrack"], 0);
  EXPECT_EQ(m["hibernateOnClose"], 0);
  EXPECT_EQ(m["notificationSystem"], 0);
  EXPECT_EQ(m["updates"]["notification"], 0);
  EXPECT_EQ(m["updates"]["check"], 0);
  EXPECT_EQ(m["updates"]["auto"], 1);
  EXPECT_EQ(m["downloadParams"], Ordered::parse(R"({"Affiliate": "Grüße", "download_link": "https://dl.example/"})"));
  EXPECT_EQ((--m.end()).key(), "signature");

  // Both parts verify: the immutable one as the build signed it, the mutable one as this run did.
  JsonSettingsManagerImpl verifier;
  const Sorted sorted = Sorted::parse(text);
  EXPECT_TRUE(verifier.VerifySignature(sorted["applicationSettings"]["immutable"], settings_test::ImmutablePrivate()));
  EXPECT_TRUE(verifier.VerifySignature(sorted["applicationSettings"]["mutable"], settings_test::DocumentPrivate()));
  EXPECT_FALSE(verifier.VerifySignature(sorted["applicationSettings"]["mutable"], settings_test::OtherPrivate()));
}

TEST_F(AppConfigTest, TheCheckForUpdatesFollowsTheMainModulesProperty) {
  struct Case { const wchar_t* value; int check; };
  for (const Case& c : {Case{L"0", 0}, Case{L"1", 1}, Case{L"yes", 1}, Case{nullptr, 1}}) {
    run.moduleProperties.clear();
    if (c.value) run.moduleProperties[L"main"][L"ENABLE_CHECK_UPDATES"] = c.value;
    Settings().SaveAppConfig(false);
    EXPECT_EQ(Ordered::parse(ReadFile(kAppConfig))["applicationSettings"]["mutable"]["updates"]["check"], c.check)
        << (c.value ? winsim::ToUtf8(c.value) : "none");
  }
}

// The machine's update checks stop only by the administrators' word: a save records the run's
// choice under their key, and a later run takes "updates"."check" from there, not from the file
// that any user may rewrite and sign with the key every installer carries.
TEST_F(AppConfigTest, TheUpdateCheckIsTheAdministratorsRecordNotTheSharedFiles) {
  struct Case {
    const char* what;
    const wchar_t* choice;  // the run's ENABLE_CHECK_UPDATES
    int rewritten;          // "updates"."check" of the file after a user's rewrite
    bool recorded;          // the record is there (a machine of an earlier installer has none)
    int taken;              // what the next run's settings hold
  };
  const Case cases[] = {
      {"a user switches the checks off", L"1", 0, true, 1},
      {"a user switches them on against the administrators", L"0", 1, true, 0},
      {"an earlier installation without the record", L"1", 0, false, 0},
  };
  for (const Case& c : cases) {
    run.moduleProperties.clear();
    run.moduleProperties[L"main"][L"ENABLE_CHECK_UPDATES"] = c.choice;
    Settings().SaveAppConfig(false);
    Ordered file = Ordered::parse(ReadFile(kAppConfig));
    Ordered& m = file["applicationSettings"]["mutable"];
    m.erase("signature");
    m["updates"]["check"] = c.rewritten;
    m["updates"]["notification"] = 7;
    JsonSettingsManager signer;
    ASSERT_TRUE(signer.Sign(m, settings_test::PublicOf(settings_test::DocumentPrivate())));
    WriteFile(kAppConfig, file.dump(1, '\t'));
    if (!c.recorded) {
      ASSERT_TRUE(RegistryWrapper::DeleteKey(HKEY_LOCAL_MACHINE, GetInstallationRegistryKey().c_str(), L"UpdatesCheck"));
    }
    const Ordered& next = Settings().Document()["applicationSettings"]["mutable"];
    EXPECT_EQ(next["updates"]["check"], c.taken) << c.what << LogText();
    // The rest of the user's rewrite is taken as before.
    EXPECT_EQ(next["updates"]["notification"], 7) << c.what;
  }
}

TEST_F(AppConfigTest, TheInstallationIdStaysTheSameAcrossSavesAndRuns) {
  InstallerSettingsImpl& first = Settings();
  first.SaveAppConfig(false);
  const std::string id = Id(Ordered::parse(ReadFile(kAppConfig)));
  EXPECT_EQ(id.size(), 36u);
  first.SaveAppConfig(true);
  EXPECT_EQ(Id(Ordered::parse(ReadFile(kAppConfig))), id);
  EXPECT_EQ(first.GetOrGenerateInstallationID(), winsim::FromUtf8(id));

  // The next run brings it over and keeps the download parameters of the first one.
  originParams = {{L"download_link", L"https://other.example/"}};
  InstallerSettingsImpl& next = Settings();
  EXPECT_EQ(next.GetOrGenerateInstallationID(), winsim::FromUtf8(id));
  next.SaveAppConfig(false);
  const Ordered file = Ordered::parse(ReadFile(kAppConfig));
  EXPECT_EQ(Id(file), id);
  EXPECT_EQ(file["applicationSettings"]["mutable"]["downloadParams"]["download_link"], "https://dl.example/");
  next.SaveAppConfig(true);
  EXPECT_EQ(Ordered::parse(ReadFile(kAppConfig))["applicationSettings"]["mutable"]["downloadParams"]["download_link"],
            "https://other.example/");
}

TEST_F(AppConfigTest, ADamagedOrForeignFileIsRefusedWithItsInstallationId) {
  // The settings' own reading of the id is what is checked: the analytics front end, which
  // holds one id for the whole process, is not there.
  StatImpl::Instance();
  StatImpl::Destroy();
  Settings().SaveAppConfig(false);
  const std::string good = ReadFile(kAppConfig);
  const std::string id = Id(Ordered::parse(good));

  Ordered foreign = Ordered::parse(good);
  auto& m = foreign["applicationSettings"]["mutable"];
  m.erase("signature");
  m["appTrack"] = 0;
  m["downloadParams"] = {{"download_link", "https://evil.example/"}};
  JsonSettingsManager signer;
  ASSERT_TRUE(signer.Sign(m, settings_test::PublicOf(settings_test::OtherPrivate())));

  struct Case { const char* name; std::string text; };
  for (const Case& c : {Case{"foreign", foreign.dump(1, '\t')},
                        Case{"cut before its signature", good.substr(0, good.find("\"signature\"", good.find("installationID")))},
                        Case{"not json", std::string("\x01\x02 not a configuration")}}) {
    WriteFile(kAppConfig, c.text);
    InstallerSettingsImpl& next = Settings();
    const Ordered mutablePart = next.Document()["applicationSettings"]["mutable"];
    EXPECT_EQ(mutablePart["appTrack"], 1) << c.name;
    EXPECT_FALSE(mutablePart.contains("downloadParams")) << c.name;
    // A refused file hands over nothing, its installation id included.
    EXPECT_NE(next.GetOrGenerateInstallationID(), winsim::FromUtf8(id)) << c.name;
    EXPECT_NE(LogText().find("app-config.json refused"), std::string::npos) << c.name;
  }
}

TEST_F(AppConfigTest, AWriteThatFailsHalfwayLeavesTheEarlierFileWhole) {
  Settings().SaveAppConfig(false);
  const std::string earlier = ReadFile(kAppConfig);
  // The disk fills up while the new file is written.
  ASSERT_TRUE(winsim::testing::MakeFullDevice(machine.Host(std::wstring(kAppConfig) + L".tmp")));
  run.appFlags = 0x200;
  settings->SaveAppConfig(false);
  EXPECT_EQ(ReadFile(kAppConfig), earlier);
}

TEST_F(AppConfigTest, TheFileIsOpenedToEveryUserForReadingWritingAndDeletingOnly) {
  Settings().SaveAppConfig(false);
  EXPECT_EQ(winsim::FileAccessList(kAppConfig), L"P(A;0;0x13019f;;;S-1-1-0)");
}

TEST_F(AppConfigTest, SaveOnUpdateRunsOnceInRunsThatChangedTheProduct) {
  run.extraMode = Options::Remove;
  Settings().SaveAppConfigOnUpdate(false);
  EXPECT_FALSE(winsim::filesystem::exists(kAppConfig));
  run.extraMode = Options::Update;
  settings->SaveAppConfigOnUpdate(false);
  ASSERT_TRUE(winsim::filesystem::exists(kAppConfig));
  winsim::filesystem::remove(kAppConfig);
  settings->SaveAppConfigOnUpdate(false);
  EXPECT_FALSE(winsim::filesystem::exists(kAppConfig));
}

TEST_F(AppConfigTest, DriveChoicesOfTheMainModuleGoToTheRegistry) {
  run.moduleProperties[L"main"] = {{L"ENABLE_DRIVES", L"1"}, {L"ENABLE_ONE_DRIVE", L"0"}, {L"ENABLE_BOX_DRIVE", L"yes"}};
  run.moduleProperties[L"ocr"] = {{L"ENABLE_DRIVES", L"1"}};
  InstallerSettingsImpl& s = Settings();
  s.SaveDrivesSettings(L"ocr");
  EXPECT_FALSE(RegistryWrapper::KeyExistsEx(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14\\Drives",
                                            WinCommon::Registry::Key64));
  s.SaveDrivesSettings(L"main");
  auto value = [](const wchar_t* name) {
    int v = -1;
    RegistryWrapper::LoadIntEx(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14\\Drives", name, v,
                               WinCommon::Registry::Key64);
    return v;
  };
  EXPECT_EQ(value(L"drives"), 1);
  EXPECT_EQ(value(L"onedrive"), 0);
  EXPECT_EQ(value(L"box"), 1);
  EXPECT_EQ(value(L"email"), 0);
}

TEST_F(AppConfigTest, AFileInAFolderOfAStandardUserIsNotTaken) {
  StatImpl::Instance();  // as above: the settings' own reading of the id, without the front end's
  StatImpl::Destroy();
  Settings().SaveAppConfig(false);
  const std::string id = Id(Ordered::parse(ReadFile(kAppConfig)));
  ASSERT_EQ(Settings().GetOrGenerateInstallationID(), winsim::FromUtf8(id));

  // Another user of the machine made the folder, or the file, first.
  const std::string file = machine.Host(kAppConfig);
  const std::string folder = file.substr(0, file.rfind('/'));
  if (!winsim::testing::GiveToOtherHostUser(file, true)) GTEST_SKIP() << "giving a file to another host user needs root";
  for (const std::string& made : {folder, file}) {
    SCOPED_TRACE(made);
    ASSERT_TRUE(winsim::testing::GiveToOtherHostUser(made));
    InstallerSettingsImpl& next = Settings();
    EXPECT_NE(next.GetOrGenerateInstallationID(), winsim::FromUtf8(id));
    EXPECT_NE(LogText().find("app-config.json refused: it is not the administrators' file"), std::string::npos);
    ASSERT_TRUE(winsim::testing::GiveToOtherHostUser(made, true));
  }
  EXPECT_EQ(Settings().GetOrGenerateInstallationID(), winsim::FromUtf8(id));
}
