#include "ProcUtil.h"
#include "WebDownloader.h"

#include <fresh_machine.h>
#include <winsim/machine.h>
#include <winsim/strings.h>

#include <map>

#include <gtest/gtest.h>

using namespace VeldInstaller;

namespace {

using Params = DownloadArguments;

struct FakeStore : IWebDownloaderData {
  std::recursive_mutex& Mutex() override { return mutex; }
  std::optional<std::wstring> OriginParam(const std::wstring& key) override {
    auto it = origin.find(key);
    return it == origin.end() ? std::nullopt : std::optional<std::wstring>(it->second);
  }
  std::wstring GetValueByParamName(const std::wstring& key) override {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    for (const auto* set : {&origin, &current}) {
      auto it = set->find(key);
      if (it != set->end() && !it->second.empty()) return it->second;
    }
    return std::wstring();
  }
  std::wstring GetVersion() override {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return version;
  }
  void SetVersion(const std::wstring& value) override { version = value; }
  const DownloadArguments& OriginDownloadParams() override { return origin; }
  const DownloadArguments& CurrentDownloadParams() override { return current; }
  void SaveOriginDownloaderParams() override {}
  void SaveParamsFileAndOpen() override {}
  std::recursive_mutex mutex;
  Params origin, current;
  std::wstring version;
};

struct FakeContext : IWebLinkContext {
  std::wstring GetLanguage() override { return language; }
  std::wstring GetConfigId() override { return configId; }
  std::wstring GetOrGenerateInstallationID() override { return installationId; }
  std::wstring language = L"en", configId, installationId;
};

class WebLinksTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeContext> context = std::make_shared<FakeContext>();
  WebDownloader links{store, context};
};

}  // namespace

TEST_F(WebLinksTest, ModuleUrlsFollowTheBitnessOfWindows) {
  struct Case {
    bool windows64;
    int installerBits;
    std::wstring link;
    int module;
    std::string url;
  };
  const Case cases[] = {
      {true, 32, L"dl.tarn.example/", 2, "https://dl.tarn.example/x64/module/edit"},
      {false, 32, L"dl.tarn.example/", 2, "https://dl.tarn.example/x86/module/edit"},
      {true, 32, L"https://dl.tarn.example", 1, "https://dl.tarn.example/x64/module/main"},
      {false, 32, L"http://mirror.example/base/", 8, "http://mirror.example/base/x86/module/ocr-tess"},
      {true, 32, L"", 4, "https://download.tarn-pdf.example/x64/module/ocr"},
  };
  for (const auto& c : cases) {
    winsim::testing::FreshMachine machine(nlohmann::json{{"os", {{"is64", c.windows64}}}});
    winsim::SetImageBitness(c.installerBits);
    ProcUtil::ForgetIs64BitWindows();
    store->origin.clear();
    if (!c.link.empty()) store->origin[L"DOWNLOAD_LINK"] = c.link;
    EXPECT_EQ(links.GetModuleUrl(c.module), c.url);
  }
  EXPECT_THROW(links.GetModuleUrl(3), std::out_of_range);
}

TEST_F(WebLinksTest, DownloadLinkIsFoundInEitherSetInAnyCase) {
  winsim::testing::FreshMachine machine(nlohmann::json{{"os", {{"is64", true}}}});
  winsim::SetImageBitness(32);
  ProcUtil::ForgetIs64BitWindows();
  store->current[L"download_link"] = L"current.example/";
  EXPECT_EQ(links.GetModuleUrl(1), "https://current.example/x64/module/main");
  store->origin[L"Download_Link"] = L"origin.example/";
  EXPECT_EQ(links.GetModuleUrl(1), "https://origin.example/x64/module/main");
}

TEST_F(WebLinksTest, LinksOfEveryKind) {
  store->origin[L"redirector_link"] = L"https://go.example/redirect/";
  store->origin[L"params"] = L"partner=p&uid=7";
  store->version = L"14.2.0.1";
  context->configId = L"cfg";
  context->installationId = L"ii-1";
  const std::wstring tail = L"lang=en&partner=p&uid=7&version=14.2.0.1";
  const std::pair<LinkKind, std::wstring> cases[] = {
      {Thank, L"https://go.example/redirect/install/tarn-pdf-desktop-14/?" + tail + L"&configId=cfg&ii=ii-1"},
      {Uninstall, L"https://go.example/redirect/uninstall/tarn-pdf-desktop-14/?" + tail + L"&configId=cfg&ii=ii-1"},
      {EULA, L"https://go.example/redirect/custom/tarn-pdf-desktop-14/?customvalue=eula&" + tail},
      {Privacy, L"https://go.example/redirect/privacy/tarn-pdf-desktop-14/?" + tail},
      {Terms, L"https://go.example/redirect/custom/tarn-pdf-desktop-14/?customvalue=online-terms&" + tail},
      {UninstallShowMe, L"https://go.example/redirect/custom/tarn-pdf-desktop-14/?customvalue=uninstall-show-me&" +
                            tail + L"&configId=cfg&ii=ii-1"},
      {Undefined, L""},
      {Join, L""},
      {static_cast<LinkKind>(9), L""},
  };
  for (const auto& [kind, link] : cases) EXPECT_EQ(links.GetLink(kind), link) << kind;
}

TEST_F(WebLinksTest, LinkPartsThatAreMissingOrEmpty) {
  EXPECT_EQ(links.GetLink(Thank), L"");  // no redirect base
  store->origin[L"redirector_link"] = L"";
  EXPECT_EQ(links.GetLink(Thank), L"");
  store->origin[L"redirector_link"] = L"https://go.example/r";
  EXPECT_EQ(links.GetLink(Privacy), L"https://go.example/r/privacy/tarn-pdf-desktop-14/?lang=en");
  store->origin[L"params"] = L"";
  context->language = L"de";
  context->installationId = L"id";
  EXPECT_EQ(links.GetLink(Thank), L"https://go.example/r/install/tarn-pdf-desktop-14/?lang=de&&ii=id");
  store->origin.erase(L"params");
  store->version = L"1.2.3.4";
  EXPECT_EQ(links.GetLink(Terms),
            L"https://go.example/r/custom/tarn-pdf-desktop-14/?customvalue=online-terms&lang=de&version=1.2.3.4");
}

TEST(WebLinkKinds, NamesBothWays) {
  const std::pair<LinkKind, const char*> names[] = {{Undefined, "Undefined"}, {Join, "Join"},   {Thank, "Thank"},
                                                    {Uninstall, "Uninstall"}, {EULA, "EULA"},   {Privacy, "Privacy"},
                                                    {Terms, "Terms"},         {UninstallShowMe, "UninstallShowMe"},
                                                    {static_cast<LinkKind>(8), "Undefined"}};
  for (const auto& [kind, name] : names) EXPECT_EQ(WebDownloader::LinkKindName(kind), name);
  const std::pair<const wchar_t*, LinkKind> parsed[] = {{L"show-me", UninstallShowMe}, {L"UninstallShowMe", UninstallShowMe},
                                                        {L"EULA", EULA},                {L"eula", Undefined},
                                                        {L"Thanks", Undefined},         {L"Undefined", Undefined}};
  for (const auto& [name, kind] : parsed) EXPECT_EQ(WebDownloader::LinkKindFromName(name), kind);
}
