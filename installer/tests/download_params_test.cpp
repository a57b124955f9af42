#include "IInstallerSettings.h"
#include "JsonSettingsManager.h"
#include "Log.h"
#include "ProcUtil.h"
#include "Request_CheckForUpdates.h"
#include "WebDownloader.h"
#include "WebDownloaderDataImpl.h"
#include "fresh_machine.h"
#include "settings_test_support.h"

#include <winsim/filesystem.h>
#include <winsim/machine.h>
#include <winsim/windows.h>
#include <winsim/registry.h>
#include <winsim/shellapi.h>
#include <winsim/strings.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iterator>
#include <optional>

using namespace VeldInstaller;
using winsim::testing::FreshMachine;

namespace {

std::string ReadFile(const std::wstring& path) {
  winsim::filesystem::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct RegValue {
  DWORD type;
  std::string bytes;
};

// "Common data" as one registry view holds it.
std::optional<RegValue> RawCommonData(REGSAM view) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, GetProductRegistryKey().c_str(), 0, KEY_QUERY_VALUE | view, &key) != 0)
    return std::nullopt;
  DWORD type = 0, size = 0;
  std::optional<RegValue> value;
  if (RegQueryValueExW(key, L"Common data", nullptr, &type, nullptr, &size) == 0) {
    std::string bytes(size, '\0');
    RegQueryValueExW(key, L"Common data", nullptr, &type, reinterpret_cast<BYTE*>(&bytes[0]), &size);
    value = RegValue{type, bytes};
  }
  RegCloseKey(key);
  return value;
}

void SetRawCommonData(DWORD type, const std::string& bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, GetProductRegistryKey().c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            0);
  ASSERT_EQ(RegSetValueExW(key, L"Common data", 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                           static_cast<DWORD>(bytes.size())),
            0);
  RegCloseKey(key);
}

// The DOWNLOAD resource of a build as the partner page made it ("ref" left empty).
DownloadArguments BuildResource(const std::wstring& link = L"dl.tarn.example/", const std::wstring& partner = L"p") {
  return {{L"DOWNLOAD_LINK", link},
          {L"cmp", L"tpdf_spring"},
          {L"mkey1", partner + L"_downloadintent"},
          {L"params", L"partner=" + partner + L"&uid=7&mkey1=" + partner + L"_downloadintent&cmp=tpdf_spring"},
          {L"partner", partner},
          {L"redirector_link", L"https://go.example/redirect/"},
          {L"ref", L""},
          {L"uid", L"7"}};
}

class DownloadParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine = std::make_unique<FreshMachine>(nlohmann::json{{"os", {{"is64", windows64}}}});
    winsim::SetImageBitness(32);
    ProcUtil::ForgetIs64BitWindows();
    Log::LoggerInstance() = std::make_shared<Log::Logger>(L"C:\\Logs", Log::Level::Trace, 20971520, 50);
  }
  void TearDown() override {
    Log::LoggerInstance().reset();
    winsim::SetImageBitness(64);
    ProcUtil::ForgetIs64BitWindows();
  }

  // Rebuilds the machine for the other bitness of Windows.
  void UseWindows(bool is64) {
    TearDown();
    machine.reset();
    windows64 = is64;
    SetUp();
  }

  std::unique_ptr<WebDownloaderDataImpl> Store(const DownloadArguments& resource) {
    DownloadParamsSources sources;
    sources.resourceParams = [resource] { return resource; };
    sources.configId = [this] { return configId; };
    sources.installationId = [] { return std::wstring(L"ii-1"); };
    sources.countryIso2 = [this] { return country; };
    sources.moduleDir = [] { return std::wstring(L"C:\\Dist"); };
    return std::make_unique<WebDownloaderDataImpl>(sources);
  }

  std::string LogText() const { return ReadFile(Log::LoggerInstance()->GetCurrentFileName()); }

  bool windows64 = true;
  std::wstring configId = L"cfg-1";
  std::wstring country = L"DE";
  std::unique_ptr<FreshMachine> machine;
};

}  // namespace

TEST_F(DownloadParamsTest, OriginSetIsStoredSignedInTheViewOfWindowsAndReadBack) {
  for (bool is64 : {true, false}) {
    UseWindows(is64);
    auto first = Store(BuildResource());
    EXPECT_TRUE(first->OriginNeedsSave());
    first->SaveOriginDownloaderParams();

    const REGSAM view = is64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    const std::optional<RegValue> stored = RawCommonData(view);
    ASSERT_TRUE(stored) << is64;
    EXPECT_EQ(stored->type, static_cast<DWORD>(REG_BINARY));
    if (is64) {
      EXPECT_FALSE(RawCommonData(KEY_WOW64_32KEY)) << "the 32-bit view stays empty";
    }

    // Compact, sorted, empty values left out, one signature by the build's document key.
    const nlohmann::json document = nlohmann::json::parse(stored->bytes);
    EXPECT_EQ(stored->bytes, document.dump());
    EXPECT_FALSE(document.contains("ref"));
    EXPECT_EQ(document.at("params"),
              "partner=p&uid=7&mkey1=p_downloadintent&cmp=tpdf_spring&mkey2=ii-1");
    EXPECT_EQ(document.at("DOWNLOAD_LINK"), "dl.tarn.example/");
    EXPECT_EQ(document.at("country_iso2"), "DE");
    EXPECT_TRUE(document.contains("contact_email"));
    JsonSettingsManager manager;
    EXPECT_TRUE(manager.VerifySignature(document, settings_test::DocumentPrivate()));

    // A later installer of another partner keeps the first one's parameters and writes nothing.
    auto later = Store(BuildResource(L"dl.tarn.example/", L"q"));
    EXPECT_FALSE(later->OriginNeedsSave());
    EXPECT_EQ(later->OriginDownloadParams().at(L"partner"), L"p");
    EXPECT_EQ(later->CurrentDownloadParams().at(L"partner"), L"q");
    later->SaveOriginDownloaderParams();
    EXPECT_NE(LogText().find("origin downloader params already saved"), std::string::npos);
    EXPECT_EQ(RawCommonData(view)->bytes, stored->bytes);

    // Another download host replaces only the link.
    auto moved = Store(BuildResource(L"mirror.example/", L"q"));
    EXPECT_TRUE(moved->OriginNeedsSave());
    EXPECT_EQ(moved->OriginDownloadParams().at(L"download_link"), L"mirror.example/");
    EXPECT_EQ(moved->OriginDownloadParams().at(L"partner"), L"p");
    moved->SaveOriginDownloaderParams();
    EXPECT_EQ(Store(DownloadArguments())->OriginDownloadParams().at(L"DOWNLOAD_LINK"), L"mirror.example/");
  }
}

TEST_F(DownloadParamsTest, DamagedOrForgedCommonDataIsRefusedAndReplacedOnlyBySave) {
  JsonSettingsManager manager;
  nlohmann::json forged = {{"partner", "evil"}, {"DOWNLOAD_LINK", "evil.example/"}};
  ASSERT_TRUE(manager.Sign(forged, settings_test::PublicOf(settings_test::OtherPrivate())));
  nlohmann::json tampered = {{"partner", "p"}, {"DOWNLOAD_LINK", "dl.tarn.example/"}};
  ASSERT_TRUE(manager.Sign(tampered, settings_test::DocumentPublic()));
  tampered["DOWNLOAD_LINK"] = "evil.example/";

  struct Case {
    const char* name;
    DWORD type;
    std::string bytes;
    const char* logged;  // the Error record, or nullptr for none
  };
  const Case cases[] = {
      {"not JSON", REG_BINARY, "{\"partner\":\"p\",", "parse error"},
      // A signature that does not verify is refused without a record of its own.
      {"signed by another key", REG_BINARY, forged.dump(), nullptr},
      {"changed after signing", REG_BINARY, tampered.dump(), nullptr},
      {"unsigned", REG_BINARY, "{\"partner\":\"evil\"}", nullptr},
      {"not binary", REG_DWORD, std::string("\x01\0\0\0", 4), "parse error"},
  };
  for (const auto& c : cases) {
    UseWindows(true);
    SetRawCommonData(c.type, c.bytes);
    const size_t logStart = LogText().size();
    auto store = Store(BuildResource(L"dl.tarn.example/", L"q"));
    const std::string log = LogText().substr(logStart);
    if (c.logged)
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.name;
    else
      EXPECT_EQ(log.find("[LoadParamsFromJsonFromRegistry]"), std::string::npos) << c.name << log;
    EXPECT_EQ(store->OriginDownloadParams().at(L"partner"), L"q") << c.name;
    EXPECT_TRUE(store->OriginNeedsSave()) << c.name;
    EXPECT_EQ(RawCommonData(KEY_WOW64_64KEY)->bytes, c.bytes) << c.name << ": reading changes nothing";

    store->SaveOriginDownloaderParams();
    EXPECT_EQ(Store(DownloadArguments())->OriginDownloadParams().at(L"partner"), L"q") << c.name;
  }
}

TEST_F(DownloadParamsTest, ASignedMemberOfTheWrongTypeEndsTheReadingAfterTheMembersBeforeIt) {
  nlohmann::json document = {{"cmp", "c"}, {"partner", {1, 2}}, {"uid", "7"}};
  JsonSettingsManager manager;
  ASSERT_TRUE(manager.Sign(document, settings_test::DocumentPublic()));
  SetRawCommonData(REG_BINARY, document.dump());
  auto store = Store(DownloadArguments());
  EXPECT_EQ(store->OriginDownloadParams().at(L"cmp"), L"c");
  EXPECT_EQ(store->OriginDownloadParams().count(L"partner"), 0u);
  EXPECT_EQ(store->OriginDownloadParams().count(L"uid"), 0u);
  EXPECT_NE(LogText().find("type must be string"), std::string::npos);
}

TEST_F(DownloadParamsTest, WithoutResourceOrStoredValueOnlyDefaultsAndIdsRemain) {
  auto store = Store(DownloadArguments());
  EXPECT_NE(LogText().find("currentDownloaderParams is empty!"), std::string::npos);
  EXPECT_EQ(store->CurrentDownloadParams(), (DownloadArguments{{L"params", L"mkey2=ii-1"}}));
  const DownloadArguments& origin = store->OriginDownloadParams();
  EXPECT_EQ(origin.at(L"params"), L"mkey2=ii-1");
  EXPECT_EQ(origin.at(L"redirector_link"), winsim::FromUtf8(DefaultRedirectBaseUrl()));
  EXPECT_EQ(origin.at(L"DOWNLOAD_LINK"), winsim::FromUtf8(DefaultDownloadBaseUrl()));
  EXPECT_EQ(origin.at(L"contact_email"), winsim::FromUtf8(ContactEmail()));
  EXPECT_EQ(origin.at(L"country_iso2"), L"DE");
  EXPECT_EQ(origin.size(), 5u);

  country.clear();
  EXPECT_EQ(Store(DownloadArguments())->OriginDownloadParams().count(L"country_iso2"), 0u);
}

// The location is asked while the store is built, but only the readers of the origin set whole or
// of "country_iso2" wait for it: the update check's values come at once.
TEST_F(DownloadParamsTest, OnlyWhatReadsTheCountryWaitsForTheLocation) {
  std::promise<std::wstring> located;
  std::shared_future<std::wstring> answer = located.get_future().share();
  DownloadParamsSources sources;
  sources.resourceParams = [] { return BuildResource(); };
  sources.configId = [] { return std::wstring(L"cfg-1"); };
  sources.installationId = [] { return std::wstring(L"ii-1"); };
  sources.countryIso2 = [answer] { return answer.get(); };
  auto building = std::async(std::launch::async, [&sources] { return std::make_unique<WebDownloaderDataImpl>(sources); });
  if (building.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    located.set_value(L"FR");
    FAIL() << "the store's building waited for the location";
  }
  const std::unique_ptr<WebDownloaderDataImpl> built = building.get();
  WebDownloaderDataImpl& store = *built;
  EXPECT_EQ(store.GetValueByParamName(L"download_link"), L"dl.tarn.example/");
  EXPECT_NE(store.GetValueByParamName(L"params").find(L"mkey2=ii-1"), std::wstring::npos);
  EXPECT_EQ(store.OriginParam(L"redirector_link"), std::optional<std::wstring>(L"https://go.example/redirect/"));
  EXPECT_EQ(store.CurrentDownloadParams().at(L"partner"), L"p");

  auto whole = std::async(std::launch::async, [&store] { return store.OriginDownloadParams().at(L"country_iso2"); });
  auto one = std::async(std::launch::async, [&store] { return store.GetValueByParamName(L"COUNTRY_ISO2"); });
  EXPECT_EQ(whole.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(one.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  located.set_value(L"FR");
  EXPECT_EQ(whole.get(), L"FR");
  EXPECT_EQ(one.get(), L"FR");
  EXPECT_EQ(store.OriginParam(L"country_iso2"), std::optional<std::wstring>(L"FR"));
}

TEST_F(DownloadParamsTest, ValuesAreLookedUpInOriginThenCurrent) {
  // Stored origin without "cmp", then a build that has one and a different key case.
  DownloadArguments resource = BuildResource();
  resource.erase(L"cmp");
  Store(resource)->SaveOriginDownloaderParams();
  DownloadArguments current = BuildResource(L"dl.tarn.example/", L"q");
  current[L"ref"] = L"https://partner.example/page";
  auto store = Store(current);
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"download_link", L"dl.tarn.example/"},  // stored as "DOWNLOAD_LINK"
      {L"PARTNER", L"p"},                         // origin wins
      {L"cmp", L"tpdf_spring"},                   // only the current set has it
      {L"ref", L"https://partner.example/page"},  // empty in origin counts as absent
      {L"nothing", L""},
  };
  for (const auto& [key, value] : cases) EXPECT_EQ(store->GetValueByParamName(key), value) << key;
  EXPECT_NE(LogText().find("query param nothing failed!"), std::string::npos);
}

TEST_F(DownloadParamsTest, ParamsTextRewrites) {
  const struct {
    const wchar_t* params;
    const wchar_t* id;
    const wchar_t* result;
  } mkey2[] = {
      {L"partner=p&uid=7&mkey2=old&cmp=c", L"abc", L"partner=p&uid=7&cmp=c&mkey2=abc"},
      {L"partner=p&mkey2=old", L"abc", L"partner=p&mkey2=abc"},
      {L"partner=p&", L"abc", L"partner=p&mkey2=abc"},
      {L"", L"abc", L"mkey2=abc"},
      {L"partner=p&mkey2=old", L"", L"partner=p"},
      {L"", L"", L""},
      {L"xmkey2=1&uid=7", L"abc", L"xuid=7&mkey2=abc"},  // found inside a longer name too
  };
  for (const auto& c : mkey2) {
    DownloadArguments params{{L"Params", c.params}};
    WebDownloaderDataImpl::UpdateMkey2InParams(params, c.id);
    EXPECT_EQ(params, (DownloadArguments{{L"Params", c.result}})) << c.params;
  }
  DownloadArguments none;
  WebDownloaderDataImpl::UpdateMkey2InParams(none, L"");
  EXPECT_EQ(none, (DownloadArguments{{L"params", L""}}));

  const struct {
    const wchar_t* params;
    bool kept;
  } configOnly[] = {{L"configId=cfg-1", false}, {L"CONFIGID=CFG-1", false}, {L"configId=cfg-1&uid=7", true},
                    {L"configId=cfg-2", true}};
  for (const auto& c : configOnly) {
    DownloadArguments params{{L"params", c.params}, {L"uid", L"7"}};
    WebDownloaderDataImpl::RemoveConfigIdOnlyParams(params, L"cfg-1");
    EXPECT_EQ(params.count(L"params"), c.kept ? 1u : 0u) << c.params;
  }
  // The store drops a bare configId of the resource and puts back only the id.
  auto store = Store({{L"params", L"ConfigId=CFG-1"}, {L"partner", L"p"}});
  EXPECT_EQ(store->CurrentDownloadParams().at(L"params"), L"mkey2=ii-1");
}

TEST_F(DownloadParamsTest, SetWithoutValuesIsNeverSignedNorStored) {
  EXPECT_TRUE(WebDownloaderDataImpl::GetJsonObjFrom(DownloadArguments()).is_null());
  EXPECT_TRUE(WebDownloaderDataImpl::GetJsonObjFrom({{L"a", L""}, {L"b", L""}}).is_null());
  const nlohmann::json signedObject = WebDownloaderDataImpl::GetJsonObjFrom({{L"b", L"2"}, {L"a", L""}, {L"C", L"ü"}});
  EXPECT_EQ(signedObject.size(), 3u);
  EXPECT_EQ(signedObject.at("C"), "\xc3\xbc");
  EXPECT_FALSE(signedObject.contains("a"));
}

TEST_F(DownloadParamsTest, ParamsFileListsBothSetsBesideTheInstallerAndIsShown) {
  winsim::filesystem::create_directories(L"C:\\Dist");
  winsim::filesystem::create_directories(L"C:\\Tools");
  // A viewer for the file type: the test child, told to exit at once.
  const std::wstring child = winsim::WindowsPathOfHost(winsim::testing::BinDir() + "/winsim_test_child");
  ASSERT_TRUE(CopyFileW(child.c_str(), L"C:\\Tools\\viewer.exe", FALSE));
  const std::wstring progId = L"JsonFile", command = L"\"C:\\Tools\\viewer.exe\" return 0";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, L".json", nullptr, REG_SZ, progId.c_str(),
                            static_cast<DWORD>((progId.size() + 1) * sizeof(wchar_t))),
            0);
  ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, L"JsonFile\\shell\\open\\command", nullptr, REG_SZ, command.c_str(),
                            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
            0);
  { winsim::filesystem::ofstream(L"C:\\Dist\\download-params.json") << "old and longer than the new text ........"; }
  auto store = Store(BuildResource());
  store->SaveParamsFileAndOpen();

  const std::string text = ReadFile(L"C:\\Dist\\download-params.json");
  const nlohmann::json document = nlohmann::json::parse(text);
  EXPECT_EQ(text, document.dump(2));
  EXPECT_EQ(document.at("installationID"), "ii-1");
  EXPECT_EQ(document.at("current").at("ref"), "") << "empty values are listed";
  EXPECT_EQ(document.at("current").at("partner"), "p");
  EXPECT_EQ(document.at("origin").at("country_iso2"), "DE");
  EXPECT_FALSE(document.contains("signature"));

  const std::vector<nlohmann::json> shown = winsim::ShellExecuteLog();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().at("verb"), "open");
  EXPECT_TRUE(winsim::EqualsNoCase(winsim::FromUtf8(shown.back().at("target")), L"C:\\Dist\\download-params.json"));
}

TEST_F(DownloadParamsTest, ModuleUrlsComeFromTheStoredParameters) {
  struct NoLinks : IWebLinkContext {
    std::wstring GetLanguage() override { return L"en"; }
    std::wstring GetConfigId() override { return std::wstring(); }
    std::wstring GetOrGenerateInstallationID() override { return std::wstring(); }
  };
  const struct {
    bool is64;
    int module;
    const char* url;
  } cases[] = {{true, 2, "https://dl.tarn.example/x64/module/edit"},
               {false, 2, "https://dl.tarn.example/x86/module/edit"},
               {true, 1, "https://dl.tarn.example/x64/module/main"},
               {false, 8, "https://dl.tarn.example/x86/module/ocr-tess"}};
  for (const auto& c : cases) {
    UseWindows(c.is64);
    Store(BuildResource(L"dl.tarn.example"))->SaveOriginDownloaderParams();
    // A later installer without a link of its own downloads from the stored one.
    DownloadArguments resource = BuildResource();
    resource.erase(L"DOWNLOAD_LINK");
    WebDownloader facade(Store(resource), std::make_shared<NoLinks>());
    EXPECT_EQ(facade.GetModuleUrl(c.module), c.url);
  }
}

TEST_F(DownloadParamsTest, ProcessFacadeIsBuiltOnceFromTheProcessSources) {
  WebDownloader& facade = WebDownloader::Instance();
  EXPECT_EQ(&facade, &WebDownloader::Instance());
  // The test program carries no DOWNLOAD resource: the defaults of the build apply.
  EXPECT_EQ(facade.GetModuleUrl(1), DefaultDownloadBaseUrl() + "x64/module/main");
  EXPECT_EQ(facade.OriginDownloadParams().at(L"redirector_link"), winsim::FromUtf8(DefaultRedirectBaseUrl()));
  facade.SetVersion(L"14.1.0.7");
  EXPECT_EQ(facade.GetVersion(), L"14.1.0.7");
  EXPECT_TRUE(facade.GetParamsRecord().name.empty());
  EXPECT_TRUE(facade.GetParamsRecord().params.empty());
}
