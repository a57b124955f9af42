// Proxies of the user's Internet settings, and the environment of a token's user.
#include "EnvironmentHolder.h"
#include "InternetSettings.h"
#include "WinException.h"

#include "fresh_machine.h"

#include <winsim/machine.h>
#include <winsim/windows.h>
#include <winsim/winhttp.h>

#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>

#include <cwchar>

using winsim::testing::FreshMachine;
using WinCommon::ProxyList;

namespace {

std::wstring Text(const ProxyList& list) {
  std::wstring out;
  for (const auto& p : list) out += L"[" + p.host + L"|" + std::to_wstring(p.port) + L"]";
  return out;
}

void SetInternetSettings(const wchar_t* proxy, const wchar_t* script, bool autoDetect) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD enable = proxy ? 1 : 0;
  RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable);
  if (proxy)
    RegSetValueExW(key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(proxy),
                   static_cast<DWORD>((std::wcslen(proxy) + 1) * sizeof(wchar_t)));
  if (script)
    RegSetValueExW(key, L"AutoConfigURL", 0, REG_SZ, reinterpret_cast<const BYTE*>(script),
                   static_cast<DWORD>((std::wcslen(script) + 1) * sizeof(wchar_t)));
  HKEY connections = nullptr;
  RegCreateKeyExW(key, L"Connections", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &connections, nullptr);
  BYTE blob[16] = {0x46, 0, 0, 0, 1, 0, 0, 0, static_cast<BYTE>(1 | (autoDetect ? 8 : 0)), 0, 0, 0, 0, 0, 0, 0};
  RegSetValueExW(connections, L"DefaultConnectionSettings", 0, REG_BINARY, blob, sizeof blob);
  RegCloseKey(connections);
  RegCloseKey(key);
}

}  // namespace

TEST(InternetSettings, StaticProxyTexts) {
  struct Case {
    const wchar_t* text;
    const wchar_t* url;
    const wchar_t* entries;
  } cases[] = {
      {L"http=proxy1:8080;https=proxy2:8443", L"https://example.com/", L"[proxy2|8443]"},
      {L"http=proxy1:8080;https=proxy2:8443", L"http://example.com/", L"[proxy1|8080]"},
      {L"proxy:3128", L"https://example.com/", L"[proxy|3128]"},
      {L"http=http://proxy1:8080", L"http://example.com/", L"[proxy1|8080]"},
      {L"proxy1:abc", L"http://example.com/", L"[proxy1|-1]"},
      {L"http=proxy1:8080", L"example.com/file", L"[proxy1|8080]"},  // no scheme: http
      {L"HTTP=proxy1:8080", L"http://example.com/", L""},            // schemes compare exactly
      {L"a:1; b:2\tc:3\r\n", L"http://x/", L"[a|1][b|2][c|3]"},
      // A host without a port stays a host; empty pieces add nothing.
      {L"proxy1;;http=", L"http://x/", L"[proxy1|-1]"},
  };
  for (const auto& c : cases) {
    ProxyList list;
    WinCommon::AddProxiesForScheme(list, WinCommon::UrlScheme(c.url), c.text);
    EXPECT_EQ(Text(list), c.entries) << std::wstring(c.text).size() << " " << c.url;
  }
}

TEST(InternetSettings, DiscoveredThenScriptThenStatic) {
  FreshMachine m(nlohmann::json{
      {"proxy", {{"auto_detect", "PROXY wpad:3128"}, {"pac", {{"http://cfg/proxy.pac", "PROXY pac:8080; DIRECT"}}}}}});
  SetInternetSettings(L"http=static:80;https=static:443", L"http://cfg/proxy.pac", true);
  WinCommon::InternetSettings settings;
  ProxyList list;
  settings.GetProxyListForURL(L"https://downloads.example.com/x64/module/main.msi", list);
  EXPECT_EQ(Text(list), L"[wpad|3128][pac|8080][static|443]");
}

TEST(InternetSettings, FailedDiscoveryIsSwallowedAndClosesTheSession) {
  FreshMachine m(nlohmann::json{{"proxy", {{"auto_detect", {{"error", 12002}}}}}});
  SetInternetSettings(L"static:8080", L"http://cfg/missing.pac", true);
  size_t before = winsim::WinHttpOpenSessions();
  {
    WinCommon::InternetSettings settings;
    ProxyList list;
    settings.GetProxyListForURL(L"http://example.com/", list);
    EXPECT_EQ(Text(list), L"[static|8080]");

    try {
      settings.ResolveAutoProxyForURL(L"http://example.com/", true, nullptr, list);
      ADD_FAILURE() << "no exception";
    } catch (const WinCommon::WinException& e) {
      const DWORD* code = boost::get_error_info<WinCommon::win_error_>(e);
      ASSERT_NE(code, nullptr);
      EXPECT_EQ(*code, static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
    }
    EXPECT_EQ(winsim::WinHttpOpenSessions(), before);  // closed after the time-out
    try {
      settings.ResolveAutoProxyForURL(L"http://example.com/", false, L"http://cfg/missing.pac", list);
      ADD_FAILURE() << "no exception";
    } catch (const WinCommon::WinException& e) {
      EXPECT_EQ(*boost::get_error_info<WinCommon::win_error_>(e), static_cast<DWORD>(12167));
    }
    EXPECT_EQ(winsim::WinHttpOpenSessions(), before + 1);  // kept after other failures
  }
  EXPECT_EQ(winsim::WinHttpOpenSessions(), before);
}

TEST(InternetSettings, ALoginFailureIsRetriedWithAutomaticLogon) {
  FreshMachine m(nlohmann::json{{"proxy", {{"auto_detect", {{"proxy", "PROXY corp:8080"}, {"logon", true}}}}}});
  SetInternetSettings(nullptr, nullptr, true);
  WinCommon::InternetSettings settings;
  ProxyList list;
  settings.GetProxyListForURL(L"http://example.com/", list);
  EXPECT_EQ(Text(list), L"[corp|8080]");
}

TEST(InternetSettings, NoDetectionAskedMeansNoDiscovery) {
  FreshMachine m(nlohmann::json{{"proxy", {{"auto_detect", "PROXY wpad:3128"}}}});
  SetInternetSettings(nullptr, nullptr, false);
  WinCommon::InternetSettings settings;
  ProxyList list;
  settings.GetProxyListForURL(L"http://example.com/", list);
  EXPECT_TRUE(list.empty());
}

TEST(EnvironmentHolder, TheTokensBlockHasTheUsersFoldersWhateverTheProcessChanged) {
  FreshMachine m;
  ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", L"C:\\Elsewhere"));
  WinCommon::ScopedHandle token(WinCommon::OpenCurrentProcessToken());
  ASSERT_NE(token.get(), nullptr);
  WinCommon::EnvironmentHolder holder(token.get());
  std::wstring appdata;
  for (const wchar_t* p = holder.GetEnvironment(); *p; p += std::wcslen(p) + 1)
    if (std::wstring(p).rfind(L"APPDATA=", 0) == 0) appdata = p + 8;
  EXPECT_EQ(appdata, L"C:\\Users\\" + winsim::UserName() + L"\\AppData\\Roaming");
  SetEnvironmentVariableW(L"APPDATA", nullptr);

  HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7777));
  EXPECT_THROW(WinCommon::EnvironmentHolder{bogus}, WinCommon::WinException);
}
