#include "Nodes.h"
#include "TextUtil.h"

#include <gtest/gtest.h>

using namespace AnalyticsLib;

namespace {

class DocumentTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::SetClockForTesting([] { return std::time_t(1709647629); }); }
  void TearDown() override { detail::SetClockForTesting(nullptr); }
};

std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace

TEST_F(DocumentTest, EveryNodeWritesItsKeysInOrderAndLeavesOutEmptyOptionalOnes) {
  using K = std::vector<std::string>;
  struct Case {
    const char* what;
    NodePtr node;
    K keys;
  };
  const Case cases[] = {
      {"thank you", std::make_shared<ThankYou>(L"https://t/"), K{"eventTime", "url"}},
      {"app open ok, error dropped", std::make_shared<AppOpen>("app", true, "boom"), K{"eventTime", "name", "status"}},
      {"app open failed", std::make_shared<AppOpen>("app", false, "boom"), K{"eventTime", "name", "status", "error"}},
      {"app open failed, no text", std::make_shared<AppOpen>("app", false, ""), K{"eventTime", "name", "status"}},
      {"installer error", std::make_shared<InstallerError>(L"d", 16),
       K{"eventTime", "errorCode", "description", "exitCode", "exitCodeDesc"}},
      {"cancel", std::make_shared<Cancel>("welcome.htm", "HigherOSReq"), K{"eventTime", "step", "reason"}},
      {"upgrade, bare", std::make_shared<Upgrade>(L"", L"c", L"i", L"p", L""),
       K{"prev-installationId", "prev-configId", "prev-params"}},
      {"upgrade, full", std::make_shared<Upgrade>(L"x", L"c", L"i", L"p", L"ok"),
       K{"product", "prev-installationId", "prev-configId", "prev-params", "status"}},
      {"download module, no error",
       std::make_shared<DownloadItemModule>(L"main", L"1.0", L"success", 1, 2, 3, L"l", 100, L"", 0),
       K{"name", "status", "timeSec", "fileSizeB", "speedBPerSec", "link", "eventTime", "version", "progress"}},
      {"download module, error",
       std::make_shared<DownloadItemModule>(L"main", L"1.0", L"fail", 1, 2, 3, L"l", 5, L"e", 6),
       K{"name", "status", "timeSec", "fileSizeB", "speedBPerSec", "link", "eventTime", "version", "progress",
         "error", "errorCode"}},
      {"download external", std::make_shared<DownloadItemExternalApp>(L"a", L"s", 1, 2, 3, L"l"),
       K{"name", "status", "timeSec", "fileSizeB", "speedBPerSec", "link", "eventTime"}},
      {"install module",
       std::make_shared<InstallItemModule>(L"main", L"m.msi", L"1.0", L"{U}", L"success", 4, 100, L"", 0),
       K{"name", "fileName", "version", "upgradeCode", "status", "timeSec", "progress", "eventTime"}},
      {"install module, error",
       std::make_shared<InstallItemModule>(L"main", L"m.msi", L"1.0", L"{U}", L"fail", 4, 40, L"e", 1603),
       K{"name", "fileName", "version", "upgradeCode", "status", "timeSec", "progress", "error", "errorCode",
         "eventTime"}},
      {"install external", std::make_shared<InstallItemExternalApp>(L"a", L"s", 1, L"b"),
       K{"name", "status", "timeSec", "browser", "eventTime"}},
      {"uninstall", std::make_shared<UninstallItemModule>(L"n", L"v", L"u", L"p", L"x"),
       K{"product", "name", "version", "upgradeCode", "productCode", "eventTime"}},
      {"offer", std::make_shared<OfferItem>("o", "p", true, L""), K{"name", "partnerId", "status", "eventTime"}},
      {"click, all", std::make_shared<Click>("v", "s", "c", 3, "n", "u"),
       K{"view", "src", "ctrl", "linkId", "linkName", "url", "eventTime"}},
      {"click, bare", std::make_shared<Click>("v", "s", "", 0, "", ""), K{"view", "src", "eventTime"}},
      {"option", std::make_shared<OptionItemInfo>(0, "n", ""), K{"type", "name"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Keys(c.node->ToJson()), c.keys) << c.what;

  EXPECT_EQ(InstallerError(L"x", 16).ToJson()["exitCodeDesc"], "BadAppConfig");
  EXPECT_EQ(InstallerError(L"x", 16).ToJson()["errorCode"], "16");
  EXPECT_EQ(InstallerError(L"x", 99).ToJson()["exitCodeDesc"], "Undefined");
  EXPECT_EQ(InstallerError(L"x", 1620).ToJson()["exitCodeDesc"], "FatalError");
  EXPECT_EQ(OfferItem("o", "p", false, L"").ToJson()["status"], "notAccepted");
  EXPECT_EQ(ThankYou(L"u").ToJson()["eventTime"], "2024-03-05T14:07:09");
}

TEST_F(DocumentTest, EventReplacesAChildOfTheSameNameAtTheEnd) {
  Event event(L"14.0.1.2");
  auto installer = std::make_shared<InstallerStep>();
  event.AddChild(installer);
  detail::SetClockForTesting([] { return std::time_t(1709647700); });
  event.AddChild(std::make_shared<ThankYou>(L"first"));
  event.AddChild(std::make_shared<Cancel>("p", "r"));
  event.AddChild(std::make_shared<ThankYou>(L"second"));
  const Json json = event.ToJson();
  EXPECT_EQ(Keys(json), (std::vector<std::string>{"timeBegin", "timeEnd", "application", "installer", "cancel",
                                                  "thankYou"}));
  EXPECT_EQ(json["timeBegin"], "2024-03-05T14:07:09");
  EXPECT_EQ(json["timeEnd"], "2024-03-05T14:08:20");
  EXPECT_EQ(json["thankYou"]["url"], "second");
  EXPECT_EQ(json["application"], (Json{{"build", "14.0.1.2"}, {"name", "Tarn PDF Desktop 14"}}));
  // Before any mode is set the installer step says so; its keys keep their first place.
  EXPECT_EQ(json["installer"]["mode"], "undefined");
  installer->SetBuild(L"b");
  installer->SetMode(3);
  installer->SetBuild(L"b2");
  EXPECT_EQ(installer->ToJson().dump(), R"({"mode":"silent install","build":"b2"})");
  EXPECT_EQ(event.FindChild(""), nullptr);
  EXPECT_EQ(Application(L"").ToJson().dump(), R"({"name":"Tarn PDF Desktop 14"})");
}

TEST_F(DocumentTest, ClicksDropOnlyARepeatOfTheLastOne) {
  Clicks clicks;
  clicks.Add(std::make_shared<Click>("welcome", "button", "accept", 0, "", ""));
  clicks.Add(std::make_shared<Click>("welcome", "button", "accept", 7, "other", "u"));  // same view, src, ctrl
  clicks.Add(std::make_shared<Click>("welcome", "button", "", 0, "", ""));              // no ctrl differs
  clicks.Add(std::make_shared<Click>("welcome", "button", "", 0, "", ""));
  clicks.Add(std::make_shared<Click>("welcome", "button", "accept", 0, "", ""));  // after a different one
  const Json json = clicks.ToJson();
  ASSERT_EQ(json.size(), 3u);
  EXPECT_FALSE(json[0].contains("linkId"));
  EXPECT_FALSE(json[1].contains("ctrl"));
  EXPECT_EQ(json[2]["ctrl"], "accept");
  EXPECT_EQ(clicks.ToJson(), json);  // a second write repeats no item
}

TEST_F(DocumentTest, OptionItemsAreSortedByKindThenNameBytes) {
  OptionsInfo options;
  options.Append(std::make_shared<OptionItemInfo>(0, "b", ""));
  options.Append(std::make_shared<OptionItemInfo>(2, "a", "1"));
  options.Append(std::make_shared<OptionItemInfo>(0, "a", ""));
  options.Append(std::make_shared<OptionItemInfo>(1, "\xC3\xA9", ""));
  options.Append(std::make_shared<OptionItemInfo>(1, "z", ""));
  EXPECT_EQ(options.ToJson().dump(),
            R"([{"type":"install-option","name":"a"},{"type":"install-option","name":"b"},)"
            R"({"type":"msi-feature","name":"z"},{"type":"msi-feature","name":"é"},)"
            R"({"type":"msi-property","name":"a","value":"1"}])");
}

TEST_F(DocumentTest, QueueTextIsCompactRawUtf8AndSurvivesNarrowTextThatIsNotUtf8) {
  Json queue = Json::array();
  queue.push_back(ThankYou(L"https://t/\u00e9\u65e5\"\\\n").ToJson());
  EXPECT_EQ(CompactText(queue), "[{\"eventTime\":\"2024-03-05T14:07:09\",\"url\":\"https://t/\xC3\xA9\xE6\x97\xA5\\\"\\\\\\n\"}]");
  // A path in the ANSI code page: the document is kept with a replacement character.
  queue.push_back(AppOpen("C:\\Caf\xE9\\app.exe", false, "").ToJson());
  EXPECT_NE(CompactText(queue).find("Caf\xEF\xBF\xBD"), std::string::npos);
}
