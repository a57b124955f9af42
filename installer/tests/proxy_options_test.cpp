// The saved proxy of "app_options.json", the proxy that the user's Internet settings suggest and
// the HTTP settings every client is made with.
#include "options_test_support.h"

#include "AppOptions.h"
#include "HttpSettings.h"
#include "RegistryWrapper.h"

#include <winsim/filesystem.h>
#include <winsim/wincred.h>

#include <fstream>

using namespace VeldInstaller;
using namespace options_test;
using Options::ProxyInfo;

namespace {

const wchar_t kAppOptions[] = L"C:\\Users\\User\\AppData\\Roaming\\Tarn PDF Desktop 14\\settings\\app_options.json";

void AddCredential(const std::wstring& target, const std::wstring& user, std::wstring password) {
  std::wstring t = target, u = user;
  CREDENTIALW c = {};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = &t[0];
  c.UserName = &u[0];
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;
  c.CredentialBlobSize = static_cast<DWORD>(password.size() * sizeof(wchar_t));
  c.CredentialBlob = reinterpret_cast<LPBYTE>(&password[0]);
  ASSERT_TRUE(CredWriteW(&c, 0));
}

class ProxyOptionsTest : public RunTest {
 protected:
  ProxyOptionsTest() { Options::OptionsImpl::HttpSettings::ForgetProxies(); }
  ~ProxyOptionsTest() override { Options::OptionsImpl::HttpSettings::ForgetProxies(); }
  nlohmann::json SavedProxy() { return nlohmann::json::parse(ReadFile(kAppOptions))["Proxy"]; }
};

class InternetSettingsTest : public RunTest {
 protected:
  void Proxy(const std::string& server) {
    nlohmann::json facts = winsim::MachineFacts();
    facts["internet_settings"] = {{"proxy_enable", true}, {"proxy_server", server}};
    winsim::WriteMachineFacts(facts);
    const std::wstring key =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    RegistryWrapper::SaveString(HKEY_CURRENT_USER, key, L"ProxyServer", winsim::FromUtf8(server));
    RegistryWrapper::SaveIntEx(HKEY_CURRENT_USER, key.c_str(), L"ProxyEnable", 1, {});
  }
};

}  // namespace

TEST_F(ProxyOptionsTest, WithoutAFileTheRecordIsEmptyAndTheFirstSaveWritesItProtected) {
  auto& o = Start();
  const auto empty = o.GetProxySettings();
  EXPECT_FALSE(empty->useProxy);
  EXPECT_FALSE(empty->requiresAuthentication);
  EXPECT_EQ(empty->ip + empty->port + empty->user + empty->pass, "");

  auto record = std::make_shared<ProxyInfo>(ProxyInfo{"proxy.example", "3128", "alice", "s3cret-Pw", true, true});
  o.SetProxySettings(record);
  EXPECT_EQ(o.GetProxySettings(), record);
  o.SaveProxy();
  const nlohmann::json saved = SavedProxy();
  EXPECT_EQ(saved.size(), 6u);
  EXPECT_EQ(saved["Use Proxy Server"], true);
  EXPECT_EQ(saved["Proxy Server Requires Authentification"], true);
  EXPECT_EQ(saved["ip"], "proxy.example");
  EXPECT_EQ(saved["port"], "3128");
  EXPECT_EQ(saved["user"], "alice");
  EXPECT_EQ(ReadFile(kAppOptions).find("s3cret-Pw"), std::string::npos);
  EXPECT_EQ(Options::UnprotectPassword(saved["pass"]), "s3cret-Pw");
  EXPECT_EQ(ReadFile(kAppOptions).find("\n    \"Proxy\""), 1u) << "four spaces";

  // The next run reads it back; the password appears in no log.
  EXPECT_EQ(Start().GetProxySettings()->pass, "s3cret-Pw");
  EXPECT_EQ(LogText().find("s3cret-Pw"), std::string::npos);
}

TEST_F(ProxyOptionsTest, OlderFilesAreReadAndTheirOtherMembersKept) {
  WriteFile(kAppOptions, R"({"General": {"Application previous version": "13.0", "keep": 1},
                           "Proxy": {"Use Proxy Server": true, "ip": "p", "port": "8080", "user": "u", "pass": "plain"}})");
  auto& o = Start();
  EXPECT_EQ(o.GetProxySettings()->pass, "plain");
  EXPECT_TRUE(o.GetProxySettings()->useProxy);
  o.SaveProxy();
  nlohmann::json file = nlohmann::json::parse(ReadFile(kAppOptions));
  EXPECT_NE(file["Proxy"]["pass"], "plain");
  EXPECT_EQ(Options::UnprotectPassword(file["Proxy"]["pass"]), "plain");
  EXPECT_EQ(file["General"]["keep"], 1);
  o.RemovePreviousAppVersion();
  file = nlohmann::json::parse(ReadFile(kAppOptions));
  EXPECT_EQ(file["General"], nlohmann::json({{"keep", 1}}));
  EXPECT_EQ(Options::UnprotectPassword(file["Proxy"]["pass"]), "plain");

  // A member of the wrong type stops the reading there.
  WriteFile(kAppOptions, R"({"Proxy": {"Use Proxy Server": true, "ip": "p", "port": 3128, "user": "u"}})");
  const auto record = Start().GetProxySettings();
  EXPECT_TRUE(record->useProxy);
  EXPECT_EQ(record->ip, "p");
  EXPECT_EQ(record->port + record->user, "");
  EXPECT_NE(LogText().find("[LoadProxy]"), std::string::npos);
  // Damaged text gives an empty record and no message beyond the log.
  WriteFile(kAppOptions, "{\"Proxy\": ");
  EXPECT_EQ(Start().GetProxySettings()->ip, "");
}

TEST_F(ProxyOptionsTest, TheHttpSettingsOfferTheSavedPasswordOnlyToItsProxy) {
  auto& o = Start();
  o.SetProxySettings(std::make_shared<ProxyInfo>(ProxyInfo{"Proxy.Example", "3128", "alice", "pw", false, false}));
  auto http = o.CreateHttpSettings();
  EXPECT_EQ(http->GetUserAgent(), "Tarn PDF Desktop 14 Installer 14.0.355.3101");
  EXPECT_EQ(http->GetSslTag(), "");
  struct Case { http::Proxy proxy; bool offered; };
  for (const Case& c : {Case{{3128, "proxy.example"}, true}, Case{{8080, "proxy.example"}, false},
                        Case{{3128, "wpad.attacker"}, false}}) {
    const http::ProxyCredentials given = http->GetProxyCredentials(c.proxy);
    EXPECT_EQ(given.user == "alice" && given.password == "pw", c.offered) << c.proxy.host << ":" << c.proxy.port;
    if (!c.offered) {
      EXPECT_EQ(given.user + given.password, "");
    }
  }
  // "Requires authentication" off still offers them; a record without a port offers them at any port.
  o.SetProxySettings(std::make_shared<ProxyInfo>(ProxyInfo{"proxy.example", "", "bob", "pw2", true, false}));
  EXPECT_EQ(http->GetProxyCredentials({8080, "proxy.example"}).user, "bob");
  o.SetProxySettings(nullptr);
  EXPECT_EQ(http->GetProxyCredentials({3128, "proxy.example"}).user, "");
}

TEST_F(ProxyOptionsTest, VerifyPeerFollowsTheMachinesSetting) {
  auto http = Start().CreateHttpSettings();
  EXPECT_TRUE(http->VerifyPeer());
  struct Case { int value; bool verify; };
  for (const Case& c : {Case{1, true}, Case{5, true}, Case{0, false}, Case{-1, false}}) {
    RegistryWrapper::SaveIntEx(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14\\settings", L"Verify Peer", c.value,
                               WinCommon::Registry::Key64);
    EXPECT_EQ(http->VerifyPeer(), c.verify) << c.value;
  }
}

TEST_F(ProxyOptionsTest, TheProxyListIsFoundOnceForEveryAddress) {
  nlohmann::json facts = winsim::MachineFacts();
  facts["proxy"]["auto_detect"] = "PROXY first.example:8080";
  winsim::WriteMachineFacts(facts);
  auto http = Start().CreateHttpSettings();
  const auto found = http->GetProxies("https://dl.example/x64/module/a.msi");
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].host, "first.example");
  EXPECT_EQ(found[0].port, 8080);
  facts["proxy"]["auto_detect"] = "PROXY second.example:3128";
  winsim::WriteMachineFacts(facts);
  const auto again = http->GetProxies("https://other.example/");
  ASSERT_EQ(again.size(), found.size());
  EXPECT_EQ(again[0].host, "first.example");
}

TEST_F(ProxyOptionsTest, TheProxyOfThePageIsUsedWhileItsRecordSaysSo) {
  nlohmann::json facts = winsim::MachineFacts();
  facts["proxy"]["auto_detect"] = "PROXY system.example:8080";
  winsim::WriteMachineFacts(facts);
  auto& o = Start();
  auto http = o.CreateHttpSettings();
  // The page's masked form; leading zeros would read as octal to a resolver.
  o.SetProxySettings(std::make_shared<ProxyInfo>(ProxyInfo{"010.000.008.001", "3128", "alice", "pw", true, true}));
  auto found = http->GetProxies("https://dl.example/x64/module/a.msi");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].host, "10.0.8.1");
  EXPECT_EQ(found[0].port, 3128);
  EXPECT_EQ(http->GetProxyCredentials(found[0]).password, "pw");

  // Not to be used, or no valid port: the system's proxies.
  struct Case { ProxyInfo record; };
  for (const Case& c : {Case{{"010.000.008.001", "3128", "", "", false, false}},
                        Case{{"010.000.008.001", "", "", "", true, false}},
                        Case{{"010.000.008.001", "99999", "", "", true, false}}, Case{{"", "3128", "", "", true, false}}}) {
    o.SetProxySettings(std::make_shared<ProxyInfo>(c.record));
    found = http->GetProxies("https://dl.example/x64/module/a.msi");
    ASSERT_FALSE(found.empty()) << c.record.ip << ":" << c.record.port;
    EXPECT_EQ(found[0].host, "system.example") << c.record.ip << ":" << c.record.port;
  }
}

TEST_F(InternetSettingsTest, TheSuggestedProxyTakesOnlyACredentialStoredForIt) {
  Proxy("proxy.example:3128");
  AddCredential(L"https://proxy.example:3128/other", L"mallory", L"not-for-the-proxy");
  AddCredential(L"notproxy.example:31280", L"mallory", L"not-either");
  Options::IEProxySettings suggested = Options::GetIEProxySettings();
  EXPECT_EQ(suggested.host, L"proxy.example");
  EXPECT_EQ(suggested.port, L"3128");
  EXPECT_EQ(suggested.user + suggested.password, L"");

  AddCredential(L"PROXY.example:3128", L"alice", L"pw");
  suggested = Options::GetIEProxySettings();
  EXPECT_EQ(suggested.user, L"alice");
  EXPECT_EQ(suggested.password, L"pw");
  AddCredential(L"proxy.example", L"carol", L"pw3");
  EXPECT_EQ(Options::GetIEProxySettings().user, L"carol") << "the host alone is asked first";

  // No colon: no host, and nothing is looked up.
  Proxy("justaname");
  suggested = Options::GetIEProxySettings();
  EXPECT_EQ(suggested.host + suggested.port + suggested.user, L"");
  Options::IEProxySettings none;
  EXPECT_FALSE(Options::GetProxyCredentials(L"", L"", none));
}

// The user may put a link at the file's name, to lead the elevated save to a file of the system
// or of the host outside the machine: the link is refused and its target unchanged. Without a
// link the save replaces the file with a new one, so that a link put there meanwhile goes.
TEST_F(ProxyOptionsTest, TheSaveWritesNoFileThroughALink) {
  const std::string outside = winsim::testing::ProcessScratchFolder("proxy-options") + "/victim";
  std::ofstream(outside) << "host file";
  WriteFile(L"C:\\Victim\\important.ini", "admin file");
  for (const std::string& target : {machine.Host(L"C:\\Victim\\important.ini"), outside}) {
    SCOPED_TRACE(target);
    winsim::testing::PlantLink(kAppOptions, target);
    auto& o = Start();
    o.SetProxySettings(std::make_shared<ProxyInfo>(ProxyInfo{"proxy.example", "3128", "", "", true, false}));
    o.SaveProxy();
    EXPECT_TRUE(winsim::filesystem::is_symlink(kAppOptions));
    EXPECT_NE(LogText().find("is a link"), std::string::npos) << LogText();
  }
  EXPECT_EQ(ReadFile(L"C:\\Victim\\important.ini"), "admin file");
  std::ifstream in(outside);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "host file");

  winsim::filesystem::remove(kAppOptions);
  auto& o = Start();
  o.SetProxySettings(std::make_shared<ProxyInfo>(ProxyInfo{"proxy.example", "3128", "", "", true, false}));
  o.SaveProxy();
  EXPECT_EQ(SavedProxy()["ip"], "proxy.example");
  size_t entries = 0;
  for (const auto& e : winsim::filesystem::directory_iterator(winsim::filesystem::path(kAppOptions).parent_path()))
    entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u) << "no temporary file is left";
}

// As on the save: a link at the file's name, at its folder's or at the product's folder leads
// the run to a file the user chose; the run records it and takes the file as absent, so that an
// elevated run parses nothing the user points it at. The same file at the real name is read.
TEST_F(ProxyOptionsTest, TheReadTakesNoFileThroughALink) {
  const std::string document = R"({"Proxy": {"Use Proxy Server": true, "ip": "victim.example", "port": "3128"}})";
  const std::wstring settings = L"C:\\Users\\User\\AppData\\Roaming\\Tarn PDF Desktop 14\\settings";
  const std::wstring product = L"C:\\Users\\User\\AppData\\Roaming\\Tarn PDF Desktop 14";
  WriteFile(L"C:\\Elsewhere\\Tarn PDF Desktop 14\\settings\\app_options.json", document);
  const struct {
    std::wstring link;
    std::wstring target;
  } rows[] = {
      {kAppOptions, L"C:\\Elsewhere\\Tarn PDF Desktop 14\\settings\\app_options.json"},
      {settings, L"C:\\Elsewhere\\Tarn PDF Desktop 14\\settings"},
      {product, L"C:\\Elsewhere\\Tarn PDF Desktop 14"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(winsim::ToUtf8(row.link));
    winsim::filesystem::remove_all(product);
    winsim::testing::PlantLink(row.link, machine.Host(row.target));
    const auto record = Start().GetProxySettings();
    EXPECT_FALSE(record->useProxy);
    EXPECT_EQ(record->ip, "");
    EXPECT_NE(LogText().find("not read: " + winsim::ToUtf8(row.link) + " is a link"), std::string::npos) << LogText();
  }
  winsim::filesystem::remove_all(product);
  WriteFile(kAppOptions, document);
  EXPECT_EQ(Start().GetProxySettings()->ip, "victim.example");
}
