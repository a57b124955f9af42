// WinHTTP's proxy discovery, tokens and environment blocks, and the shell's folders and desktop.
#include "process_support.h"

#include "winsim/shell_automation.h"
#include "winsim/shlobj.h"
#include "winsim/userenv.h"
#include "winsim/winhttp.h"

#include <gtest/gtest.h>

#include <cwchar>

using winsim::testing::FreshMachine;

namespace {

// The answer of one discovery: the status, and the proxy text or "DIRECT".
std::pair<DWORD, std::wstring> Discover(HINTERNET session, const wchar_t* url, DWORD flags, const wchar_t* script,
                                        BOOL autoLogon = FALSE) {
  WINHTTP_AUTOPROXY_OPTIONS options = {};
  options.dwFlags = flags;
  // Detection types are set only when detection is asked for, so the row with flags 0 hands over
  // options that name no source at all and ends in ERROR_INVALID_PARAMETER.
  options.dwAutoDetectFlags =
      (flags & WINHTTP_AUTOPROXY_AUTO_DETECT) ? WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A : 0;
  options.lpszAutoConfigUrl = script;
  options.fAutoLogonIfChallenged = autoLogon;
  WINHTTP_PROXY_INFO info = {};
  // The error code is read at once, before another call can replace it.
  if (!WinHttpGetProxyForUrl(session, url, &options, &info)) return {GetLastError(), L""};
  // A wstring cannot be built from a null pointer, so the proxy text is read only when the access
  // type says there is one.
  std::wstring text = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? info.lpszProxy : L"DIRECT";
  // The caller owns both strings. They are freed after text has taken its copy, and GlobalFree
  // accepts the null ones of a direct answer.
  GlobalFree(info.lpszProxy);
  GlobalFree(info.lpszProxyBypass);
  return {ERROR_SUCCESS, text};
}

}  // namespace

TEST(WinHttp, DiscoveryAnswersFromTheMachinesFacts) {
  // The facts map a script's URL to its outcome: a plain string is the script's answer, an object
  // carries an error or a demand for logon. Null for auto_detect makes detection fail, and
  // none.pac is absent so that its download fails.
  FreshMachine m(nlohmann::json{
      {"proxy",
       {{"auto_detect", nullptr},
        {"pac",
         {{"http://cfg/a.pac", "PROXY a:8080; PROXY b:3128; DIRECT"},
          {"http://cfg/direct.pac", "DIRECT"},
          {"http://cfg/slow.pac", {{"error", 12002}}},
          {"http://cfg/logon.pac", {{"proxy", "PROXY corp:80"}, {"logon", true}}}}}}}});
  HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  ASSERT_NE(session, nullptr);
  const DWORD detect = WINHTTP_AUTOPROXY_AUTO_DETECT, script = WINHTTP_AUTOPROXY_CONFIG_URL;
  // Each row pairs the inputs with the expected status and text; a failure has empty text. From
  // "PROXY a:8080; PROXY b:3128; DIRECT" the result is "a:8080;b:3128": the keywords and the
  // closing DIRECT drop out. With both flags, failed detection falls through to the script. The
  // logon.pac rows differ only in the automatic logon, which turns the login failure into corp:80.
  struct Case {
    DWORD flags;
    const wchar_t* script;
    BOOL logon;
    DWORD status;
    const wchar_t* proxy;
  } cases[] = {
      {detect, nullptr, FALSE, ERROR_WINHTTP_AUTODETECTION_FAILED, L""},
      {script, L"http://cfg/a.pac", FALSE, ERROR_SUCCESS, L"a:8080;b:3128"},
      {detect | script, L"http://cfg/a.pac", FALSE, ERROR_SUCCESS, L"a:8080;b:3128"},
      {script, L"http://cfg/direct.pac", FALSE, ERROR_SUCCESS, L"DIRECT"},
      {script, L"http://cfg/none.pac", FALSE, ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, L""},
      {script, L"http://cfg/slow.pac", FALSE, ERROR_WINHTTP_TIMEOUT, L""},
      {script, L"http://cfg/logon.pac", FALSE, ERROR_WINHTTP_LOGIN_FAILURE, L""},
      {script, L"http://cfg/logon.pac", TRUE, ERROR_SUCCESS, L"corp:80"},
      {0, nullptr, FALSE, ERROR_INVALID_PARAMETER, L""},
  };
  for (const auto& c : cases) {
    auto [status, proxy] = Discover(session, L"https://example.com/", c.flags, c.script, c.logon);
    // The flags and script identify the failing row; the detection row has a null script, which
    // must not reach ToUtf8.
    EXPECT_EQ(status, c.status) << c.flags << " " << (c.script ? winsim::ToUtf8(c.script) : "");
    EXPECT_EQ(proxy, c.proxy);
  }
  // The same script succeeds for an https address above, so the scheme alone causes this failure.
  EXPECT_EQ(Discover(session, L"ftp://example.com/", script, L"http://cfg/a.pac").first,
            static_cast<DWORD>(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
  // The order is resolve, connect, send, receive, so indexes 0 and 3 below check the first and
  // last values.
  EXPECT_TRUE(WinHttpSetTimeouts(session, 10000, 10000, 5000, 5000));
  int timeouts[4];
  ASSERT_TRUE(winsim::WinHttpSessionTimeouts(session, timeouts));
  EXPECT_EQ(timeouts[0], 10000);
  EXPECT_EQ(timeouts[3], 5000);
  EXPECT_TRUE(WinHttpCloseHandle(session));
  // The handle is dead after the first close: a second close fails, and so does a discovery
  // through it. These checks must therefore stay last.
  EXPECT_FALSE(WinHttpCloseHandle(session));
  EXPECT_EQ(Discover(session, L"http://x/", script, L"http://cfg/a.pac").first, static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(WinHttp, TheUsersInternetSettings) {
  FreshMachine m;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config = {};
  ASSERT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&config));
  EXPECT_TRUE(config.fAutoDetect);  // a new profile detects
  EXPECT_EQ(config.lpszProxy, nullptr);

  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const wchar_t proxy[] = L"proxy:3128", bypass[] = L"<local>";
  // REG_SZ data is sized in bytes with the null included. sizeof gives that only because proxy and
  // bypass are arrays, not pointers.
  RegSetValueExW(key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(proxy), sizeof proxy);
  RegSetValueExW(key, L"ProxyOverride", 0, REG_SZ, reinterpret_cast<const BYTE*>(bypass), sizeof bypass);
  // A stored server is not enough: until ProxyEnable is 1, the proxy is still reported as null.
  ASSERT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&config));
  EXPECT_EQ(config.lpszProxy, nullptr);  // not enabled
  DWORD enable = 1;
  RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable);
  RegCloseKey(key);
  ASSERT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&config));
  ASSERT_NE(config.lpszProxy, nullptr);
  EXPECT_STREQ(config.lpszProxy, L"proxy:3128");
  EXPECT_STREQ(config.lpszProxyBypass, L"<local>");
  GlobalFree(config.lpszProxy);
  GlobalFree(config.lpszProxyBypass);
}

TEST(UserEnv, BlocksOfTheTokensUser) {
  FreshMachine m;
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
  // This variable exists only in the running process, so it tells a block built from the user's
  // settings from one that also inherits the caller's environment.
  ASSERT_TRUE(SetEnvironmentVariableW(L"WINSIM_OWN", L"mine"));
  auto has = [](LPVOID block, const std::wstring& entry) {
    // A block is a run of null-terminated strings closed by an empty one. Each step skips the
    // string and its null, so "A=1" advances four characters, and the loop stops at the empty
    // string.
    for (auto* p = static_cast<const wchar_t*>(block); *p; p += std::wcslen(p) + 1)
      if (entry == p) return true;
    return false;
  };
  LPVOID plain = nullptr, inherited = nullptr;
  ASSERT_TRUE(CreateEnvironmentBlock(&plain, token, FALSE));
  ASSERT_TRUE(CreateEnvironmentBlock(&inherited, token, TRUE));
  EXPECT_FALSE(has(plain, L"WINSIM_OWN=mine"));
  EXPECT_TRUE(has(inherited, L"WINSIM_OWN=mine"));
  EXPECT_TRUE(has(plain, L"USERPROFILE=C:\\Users\\" + winsim::UserName()));
  EXPECT_TRUE(DestroyEnvironmentBlock(plain));
  EXPECT_TRUE(DestroyEnvironmentBlock(inherited));
  EXPECT_FALSE(DestroyEnvironmentBlock(plain));
  // Removes the variable, since the environment belongs to the whole process and would outlast
  // this test.
  SetEnvironmentVariableW(L"WINSIM_OWN", nullptr);
  EXPECT_TRUE(CloseHandle(token));
  LPVOID block = nullptr;
  // The variable still holds the old handle value, but the token is closed, so the call must
  // refuse it.
  EXPECT_FALSE(CreateEnvironmentBlock(&block, token, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Shell, DesktopOnlyWhileExplorerRuns) {
  FreshMachine m;
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  IShellWindows* windows = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_ALL, IID_IShellWindows,
                             reinterpret_cast<void**>(&windows)),
            S_OK);
  VARIANT location, root;
  VariantInit(&location);
  VariantInit(&root);
  // Folder 0 is the desktop (CSIDL_DESKTOP), and root stays empty.
  location.vt = VT_I4;
  location.lVal = 0;
  LONG hwnd = 0;
  IDispatch* desktop = nullptr;
  // S_FALSE counts as success for SUCCEEDED, so the exact code and the null pointer are both
  // checked to show that nothing was found.
  EXPECT_EQ(windows->FindWindowSW(&location, &root, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, &desktop), S_FALSE);
  EXPECT_EQ(desktop, nullptr);

  // The test's child program is installed under Explorer's path, so a process of that name can
  // run; its sleep keeps it alive during the lookup.
  winsim::testing::InstallChild(L"C:\\Windows\\explorer.exe");
  winsim::testing::Started explorer;
  winsim::testing::Start(explorer, L"C:\\Windows\\explorer.exe sleep 30000");
  ASSERT_TRUE(explorer.ok);
  EXPECT_EQ(windows->FindWindowSW(&location, &root, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, &desktop), S_OK);
  ASSERT_NE(desktop, nullptr);
  IShellBrowser* browser = nullptr;
  // The desktop object does not offer IShellBrowser directly, so browser receives nothing to
  // release.
  EXPECT_EQ(desktop->QueryInterface(IID_IShellBrowser, reinterpret_cast<void**>(&browser)), E_NOINTERFACE);
  // Both interfaces are released before CoUninitialize, while COM is still up on this thread.
  desktop->Release();
  windows->Release();
  // Ends the child early instead of sitting out its 30000 sleep.
  TerminateProcess(explorer.pi.hProcess, 0);
  WaitForSingleObject(explorer.pi.hProcess, 5000);
  CoUninitialize();
  IUnknown* none = nullptr;
  // The same creation succeeded earlier, so only the closed COM apartment explains the error.
  EXPECT_EQ(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_ALL, IID_IShellWindows,
                             reinterpret_cast<void**>(&none)),
            CO_E_NOTINITIALIZED);
}
