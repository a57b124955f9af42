// The proxy page and its test popup in the real installer, each run in a new machine against the
// fake services' proxy: the marks of the fields as they are typed, tests through a proxy that
// passes, one that asks for credentials (wrong, then right) and one that is down, and the saved
// settings carrying the next download through the proxy; an address typed by hand.
#include "installer_window.h"

#include <winsim/strings.h>

#include <algorithm>

using e2e::InstallerWindow;
using e2e::QuietRun;
using e2e::WaitUntil;
using nlohmann::json;

namespace {

const wchar_t kAppOptions[] = L"C:\\Users\\User\\AppData\\Roaming\\Tarn PDF Desktop 14\\settings\\app_options.json";
const char kPassword[] = "Pr0xy-s3cret";
const char kWrong[] = "Wr0ng-pw";

class ProxyPageExeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run = std::make_unique<QuietRun>();
    run->ServeModules();
  }
  void TearDown() override {
    window.End();
    QuietRun::Services().SetProxy({{"mode", "pass"}});
    QuietRun::Services().SetProxy({{"proxy", "proxy2"}, {"mode", "pass"}});
    run.reset();
  }

  // Welcome, Advanced Options, Proxy.
  uint64_t OpenProxyPage() {
    window.Start();
    EXPECT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("welcome.htm"); })) << Log();
    const uint64_t main = InstallerWindow::Main();
    EXPECT_TRUE(InstallerWindow::Click("#advanced_options", main));
    EXPECT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("custom-setup.htm"); })) << Log();
    EXPECT_TRUE(InstallerWindow::Click("#proxy-settings", main));
    EXPECT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("proxy.htm"); }, 15)) << Log()
        << InstallerWindow::Raw({{"cmd", "select"}, {"selector", "frame"}, {"hwnd", main}}).dump();
    return main;
  }

  // Runs the test popup to its result: true when the proxy let the test's request through.
  bool TestProxy(uint64_t main, const std::string& picture = "") {
    if (!InstallerWindow::Enabled("#test-proxy-settings", main)) {
      ADD_FAILURE() << "the test is not offered";
      return false;
    }
    const size_t before = ProxyRecords().size();
    EXPECT_TRUE(InstallerWindow::Click("#test-proxy-settings", main));
    uint64_t popup = 0;
    EXPECT_TRUE(WaitUntil([&] { return (popup = InstallerWindow::WindowOf("popup-testing.htm")) != 0; })) << Log();
    // The result hides the status line.
    EXPECT_TRUE(WaitUntil([&] { return !InstallerWindow::Visible("#testing-text", popup); })) << Log();
    // The window shows the popup's whole frame, and nothing beside or below it.
    if (!picture.empty()) EXPECT_EQ(InstallerWindow::FrameGaps(popup, picture, 0xB3261E), "");
    EXPECT_TRUE(InstallerWindow::Click("#close", popup));
    EXPECT_TRUE(WaitUntil([] { return InstallerWindow::WindowOf("popup-testing.htm") == 0; }));
    const json records = ProxyRecords();
    for (size_t i = before; i < records.size(); ++i)
      if (records[i].value("method", "") == "CONNECT" && records[i]["status"].is_number() &&
          records[i]["status"].get<int>() == 200)
        return true;
    return false;
  }

  static json ProxyRecords(const std::string& proxy = "proxy") {
    json out = json::array();
    for (const auto& r : QuietRun::Services().Requests())
      if (r.value("listener", "") == proxy) out.push_back(r);
    return out;
  }
  static std::string Box(const std::string& box, uint64_t main) {
    if (InstallerWindow::HasAttribute(box, "valid", main)) return "valid";
    if (InstallerWindow::HasAttribute(box, "notvalid", main)) return "notvalid";
    return "";
  }
  std::string Log() const { return run->RunLog(); }

  std::unique_ptr<QuietRun> run;
  InstallerWindow window;
};

}  // namespace

// The system's proxy and its stored credential fill the page; the port is then changed to
// another proxy, the fields marked as they change. The popup's test goes through the proxy of
// the page with its credentials (right, then wrong); BACK saves them, and the installation that
// follows downloads through that proxy, not the system's. The password is in no log and not in
// the saved file as typed.
TEST_F(ProxyPageExeTest, TheProxyOfThePageIsMarkedTestedSavedAndCarriesTheDownloads) {
  const int system = QuietRun::Services().Ports().proxy2, chosen = QuietRun::Services().Ports().proxy;
  const std::wstring settings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  const std::wstring server = L"127.0.0.1:" + std::to_wstring(system);
  const DWORD enable = 1;
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, settings.c_str(), L"ProxyServer", REG_SZ, server.c_str(),
                            static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t))), ERROR_SUCCESS);
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, settings.c_str(), L"ProxyEnable", REG_DWORD, &enable, sizeof enable),
            ERROR_SUCCESS);
  QuietRun::Tool(std::string("cred add 127.0.0.1 anna ") + kPassword);
  QuietRun::Services().SetProxy({{"proxy", "proxy2"}, {"mode", "refuse"}, {"status", 403}});

  const uint64_t main = OpenProxyPage();
  ASSERT_TRUE(InstallerWindow::FrameShown("proxy.htm"));
  // Nothing to use yet: no marks, nothing to test.
  EXPECT_FALSE(InstallerWindow::Enabled("#test-proxy-settings", main));
  EXPECT_FALSE(InstallerWindow::Enabled("#ip-adress", main));
  EXPECT_EQ(Box("#div-ip", main), "");

  ASSERT_TRUE(InstallerWindow::Click("#use-proxy", main));
  EXPECT_TRUE(InstallerWindow::Checked("#use-proxy", main));
  EXPECT_TRUE(InstallerWindow::Enabled("#ip-adress", main));
  EXPECT_EQ(Box("#div-ip", main), "notvalid");
  EXPECT_EQ(Box("#div-port", main), "notvalid");
  EXPECT_EQ(Box("#div-user", main), "");
  EXPECT_FALSE(InstallerWindow::Enabled("#test-proxy-settings", main));

  // The system's settings, with the credential stored for the proxy's address.
  ASSERT_TRUE(InstallerWindow::Click("#get-proxy-settings", main));
  EXPECT_EQ(InstallerWindow::Element("#ip-adress", main).value("text", ""), "127.000.000.001");
  EXPECT_EQ(InstallerWindow::Element("#port", main).value("text", ""), std::to_string(system));
  EXPECT_EQ(InstallerWindow::Element("#username", main).value("text", ""), "anna");
  EXPECT_TRUE(InstallerWindow::Checked("#proxy-auth", main));
  for (const char* box : {"#div-ip", "#div-port", "#div-user", "#div-pass"}) EXPECT_EQ(Box(box, main), "valid") << box;
  InstallerWindow::Picture(main, "proxy-en");

  const std::string erase(std::to_string(system).size(), '\b');
  ASSERT_TRUE(InstallerWindow::Type("#port", erase + "70000", main));
  EXPECT_EQ(Box("#div-port", main), "notvalid");
  EXPECT_FALSE(InstallerWindow::Enabled("#test-proxy-settings", main));
  ASSERT_TRUE(InstallerWindow::Type("#port", "\b\b\b\b\b" + std::to_string(chosen), main));
  EXPECT_EQ(Box("#div-port", main), "valid");
  ASSERT_TRUE(InstallerWindow::Type("#pass", std::string(sizeof kPassword - 1, '\b'), main));
  EXPECT_EQ(Box("#div-pass", main), "notvalid");
  EXPECT_FALSE(InstallerWindow::Enabled("#test-proxy-settings", main));
  ASSERT_TRUE(InstallerWindow::Type("#pass", kPassword, main));
  EXPECT_EQ(Box("#div-pass", main), "valid");

  // A proxy that passes: the test goes through the page's proxy, not the system's.
  const size_t bySystem = ProxyRecords("proxy2").size();
  EXPECT_TRUE(TestProxy(main, "popup-testing-en")) << Log();
  EXPECT_FALSE(ProxyRecords().empty()) << QuietRun::Services().Requests();
  EXPECT_EQ(ProxyRecords("proxy2").size(), bySystem);

  // One that asks for credentials: the right ones pass, a wrong password fails.
  QuietRun::Services().SetProxy({{"mode", "basic"}, {"user", "anna"}, {"password", kPassword}});
  EXPECT_TRUE(TestProxy(main));
  ASSERT_TRUE(InstallerWindow::Type("#pass", std::string(sizeof kPassword - 1, '\b') + kWrong, main));
  EXPECT_FALSE(TestProxy(main, "popup-testing-failed-en"));
  bool refused = false;
  for (const auto& r : ProxyRecords())
    if (r.contains("credentials") && r["credentials"].value("user", "") == "anna")
      refused = refused || !r["credentials"].value("valid", true);
  EXPECT_TRUE(refused) << ProxyRecords().dump().substr(0, 4000);
  ASSERT_TRUE(InstallerWindow::Type("#pass", std::string(sizeof kWrong - 1, '\b') + kPassword, main));
  EXPECT_TRUE(TestProxy(main));

  // Down: the test says so.
  QuietRun::Services().SetProxy({{"mode", "drop"}});
  EXPECT_FALSE(TestProxy(main));
  QuietRun::Services().SetProxy({{"mode", "basic"}, {"user", "anna"}, {"password", kPassword}});

  // BACK saves them; the password only protected.
  ASSERT_TRUE(InstallerWindow::Click("#back", main));
  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("custom-setup.htm"); })) << Log();
  const std::string file = run->ReadFile(kAppOptions);
  const json saved = json::parse(file)["Proxy"];
  EXPECT_EQ(saved["Use Proxy Server"], true);
  EXPECT_EQ(saved["Proxy Server Requires Authentification"], true);
  EXPECT_EQ(saved["ip"], "127.000.000.001");
  EXPECT_EQ(saved["port"], std::to_string(chosen));
  EXPECT_EQ(saved["user"], "anna");
  EXPECT_EQ(file.find(kPassword), std::string::npos) << file;

  // The installation's downloads go through the saved proxy with its credentials.
  QuietRun::Services().Reset();
  run->ServeModules();
  QuietRun::Services().SetProxy({{"mode", "basic"}, {"user", "anna"}, {"password", kPassword}});
  ASSERT_TRUE(InstallerWindow::Click("#next", main));
  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("welcome.htm"); })) << Log();
  ASSERT_TRUE(InstallerWindow::Click("#Accept", main));
  // A tunnel that the proxy let through with the saved credentials.
  auto throughProxy = [] {
    for (const auto& r : ProxyRecords())
      if (r.value("method", "") == "CONNECT" && r.contains("credentials") && r["credentials"].value("valid", false))
        return true;
    return false;
  };
  EXPECT_TRUE(WaitUntil(throughProxy, 120)) << ProxyRecords().dump().substr(0, 4000) << Log();
  EXPECT_TRUE(ProxyRecords("proxy2").empty());

  const std::string log = Log();
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find(kWrong), std::string::npos);
}

// A server that takes the test's request and keeps it waiting: the test gives up after its bound
// and shows its failure, without the user having to close the popup.
TEST_F(ProxyPageExeTest, AStalledTestRequestEndsAsAFailure) {
  const std::wstring settings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  const std::wstring server = L"127.0.0.1:" + std::to_wstring(QuietRun::Services().Ports().proxy);
  const DWORD enable = 1;
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, settings.c_str(), L"ProxyServer", REG_SZ, server.c_str(),
                            static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t))), ERROR_SUCCESS);
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, settings.c_str(), L"ProxyEnable", REG_DWORD, &enable, sizeof enable),
            ERROR_SUCCESS);
  const uint64_t main = OpenProxyPage();
  ASSERT_TRUE(InstallerWindow::Click("#use-proxy", main));
  ASSERT_TRUE(InstallerWindow::Click("#get-proxy-settings", main));
  ASSERT_TRUE(InstallerWindow::Enabled("#test-proxy-settings", main)) << Log();

  // The package's headers come only after a minute, the longest the services wait.
  const std::string package = QuietRun::Package(QuietRun::PrefixOf("main"));
  QuietRun::Services().Script({{"path", "/" + package}, {"method", "HEAD"}, {"delay_ms", 60000}, {"file", package}});
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(InstallerWindow::Click("#test-proxy-settings", main));
  uint64_t popup = 0;
  ASSERT_TRUE(WaitUntil([&] { return (popup = InstallerWindow::WindowOf("popup-testing.htm")) != 0; })) << Log();
  // While it waits too, the window shows the whole frame.
  EXPECT_TRUE(InstallerWindow::Visible("#testing-text", popup));
  EXPECT_EQ(InstallerWindow::FrameGaps(popup, "popup-testing-waiting-en", 0xB3261E), "");
  EXPECT_TRUE(WaitUntil([&] { return !InstallerWindow::Visible("#testing-text", popup); }, 45)) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(45));
  EXPECT_NE(Log().find("Proxy test failed: "), std::string::npos) << Log();
  EXPECT_TRUE(InstallerWindow::Click("#close", popup));
  EXPECT_TRUE(WaitUntil([] { return InstallerWindow::WindowOf("popup-testing.htm") == 0; }));
}

// The address typed by hand into the masked field, a slip taken back with Backspace: the field
// reads as the address, its box is marked valid, the popup's test goes through that proxy and
// BACK saves it.
TEST_F(ProxyPageExeTest, AnAddressTypedByHandIsTestedAndSaved) {
  const int port = QuietRun::Services().Ports().proxy;
  const uint64_t main = OpenProxyPage();
  ASSERT_TRUE(InstallerWindow::FrameShown("proxy.htm"));
  ASSERT_TRUE(InstallerWindow::Click("#use-proxy", main));
  const std::string target = " --hwnd " + std::to_string(main);
  EXPECT_EQ(QuietRun::Tool("ui type '#ip-adress' '127.0.0.19'" + target), "");
  EXPECT_EQ(QuietRun::Tool("ui type '#ip-adress' \"$(printf '\\b')\"" + target), "");
  std::string typed = InstallerWindow::Element("#ip-adress", main).value("text", "");
  EXPECT_EQ(typed, "127.0  .0  .1  ");
  typed.erase(std::remove(typed.begin(), typed.end(), ' '), typed.end());
  EXPECT_EQ(typed, "127.0.0.1");
  EXPECT_EQ(Box("#div-ip", main), "valid");
  ASSERT_TRUE(InstallerWindow::Type("#port", std::to_string(port), main));
  EXPECT_EQ(Box("#div-port", main), "valid");
  EXPECT_TRUE(TestProxy(main, "popup-testing-typed-en")) << Log();

  ASSERT_TRUE(InstallerWindow::Click("#back", main));
  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("custom-setup.htm"); })) << Log();
  const json saved = json::parse(run->ReadFile(kAppOptions))["Proxy"];
  EXPECT_EQ(saved["Use Proxy Server"], true);
  EXPECT_EQ(saved["ip"], "127.0.0.1");
  EXPECT_EQ(saved["port"], std::to_string(port));
}
