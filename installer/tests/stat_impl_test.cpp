#include "DownloadParamsSources.h"
#include "GeoIpDetector.h"
#include "InstallerFolders.h"
#include "InstallerResources.h"
#include "MsiObject.h"
#include "StatImpl.h"

#include <HttpClient.h>
#include <InstallationId.h>
#include <Log.h>
#include <ProcUtil.h>
#include <Request_CheckForUpdates.h>
#include <Sender.h>

#include <fake_services.h>
#include <fresh_machine.h>

#include <winsim/machine.h>
#include <winsim/strings.h>
#include <winsim/trust.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

namespace {

e2e::FakeServices& Services() {
  static e2e::FakeServices services;
  return services;
}

class TestSettings : public http::Settings {
 public:
  std::string GetUserAgent() override { return "stat tests"; }
  bool VerifyPeer() override { return true; }
  std::string GetSslTag() override { return std::string(); }
  std::vector<http::Proxy> GetProxies(const std::string&) override { return {}; }
  http::ProxyCredentials GetProxyCredentials(const http::Proxy&) override { return {}; }
};

class StatImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool curlReady = (http::GlobalInit(), true);
    (void)curlReady;
    winsim::SetImageBitness(32);
    // The answer kept from a test of another image's bitness would name the other view.
    ProcUtil::ForgetIs64BitWindows();
    machine_ = std::make_unique<winsim::testing::FreshMachine>();
    VeldInstaller::detail::ResetInstallerFolders();
    std::string error;
    if (!winsim::AddTrustedRoot(e2e::FakeServices::TestRootCertificate(), &error)) ADD_FAILURE() << error;
    logger_ = std::make_shared<Log::Logger>(L"C:\\Logs", Log::Level::Debug, 20971520, 50);
    Log::LoggerInstance() = logger_;
    const std::string authorization = GetSetupLogAuthorization(false);
    Services().Reset();
    Services().SetAnalyticsToken(authorization.substr(7));
    const std::string url = Services().Url("/api/v1/setup/log", "https");
    AnalyticsLib::detail::SetUploadForTesting(
        [url, authorization](const std::shared_ptr<http::Settings>& s, const std::string& body) {
          return Request_SendSetupLogAt(url, authorization, s, body);
        });
    VeldInstaller::GeoIpDetector::Testing::SetEndpoint(winsim::FromUtf8(Services().Url("/ipservice.asmx", "https")));
    VeldInstaller::GeoIpDetector::Testing::Reset();
    StatImpl::Testing::SetHttpSettingsFactory([] { return std::make_shared<TestSettings>(); });
    StatImpl::Testing::SetWaitBounds(5s, 5s);
    AnalyticsLib::detail::ResetInstallationIdForTesting();
    StatImpl::Testing::Recreate();
  }
  void TearDown() override {
    StatImpl::Destroy();
    StatImpl::Testing::SetStatistFactory(nullptr);
    StatImpl::Testing::SetHttpSettingsFactory(nullptr);
    StatImpl::Testing::SetWaitBounds(60s, 16s);
    AnalyticsLib::detail::SetUploadForTesting(nullptr);
    VeldInstaller::GeoIpDetector::Testing::SetEndpoint(L"");
    VeldInstaller::GeoIpDetector::Testing::Reset();
    Log::LoggerInstance().reset();
    logger_.reset();
    machine_.reset();
    winsim::SetImageBitness(64);
    ProcUtil::ForgetIs64BitWindows();
  }
  std::string LogText() const {
    std::ifstream in(winsim::HostPath(logger_->GetCurrentFileName()).value_or(""));
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  std::vector<nlohmann::ordered_json> Documents() const {
    std::vector<nlohmann::ordered_json> documents;
    for (const auto& record : Services().RequestsTo("/api/v1/setup/log"))
      for (const auto& document : nlohmann::ordered_json::parse(record["body"].get<std::string>()))
        documents.push_back(document["setup"]);
    return documents;
  }
  static StatImpl& Stat() { return StatImpl::Instance(); }
  std::unique_ptr<winsim::testing::FreshMachine> machine_;
  std::shared_ptr<Log::Logger> logger_;
};

}  // namespace

TEST_F(StatImplTest, ARunReportsInCallOrderIntoOneDocumentSentOnce) {
  Stat().SetPageId("welcome.htm");
  Stat().SetCancelEvent("close");  // before the start: no library yet, but the reason is kept
  Stat().SetInstallerMode(7);
  EXPECT_EQ(Stat().GetInstallerMode(), 7u);
  Stat().InitStatistics(2, L"/quiet /log=C:\\x.log");
  EXPECT_EQ(Stat().GetInstallerMode(), 2u);
  Stat().InitStatistics(9, L"");
  EXPECT_EQ(Stat().GetInstallerMode(), 2u);
  Stat().WaitForInit();
  Stat().SetPageId("interrupted.htm");
  Stat().SetPageId("");
  Stat().SetCancelEvent("interrupted");
  Stat().OnClick("welcome.htm", "button", "accept", 0, "", "");
  Stat().OnClick("welcome.htm", "button", "accept", 0, "", "");
  Stat().AppendUninstalledModule(L"main", L"13.0.0.1", L"{A}", L"{P}", L"");
  Stat().OnThankPage(L"https://thanks/");
  Stat().Send(true);
  EXPECT_FALSE(Stat().GetThankPageInfo().empty());

  Stat().OnClick("late.htm", "button", "", 0, "", "");
  Stat().Send(true);
  const auto documents = Documents();
  ASSERT_EQ(documents.size(), 1u);
  const auto& event = documents[0]["event"];
  EXPECT_EQ(event["installer"]["mode"], "install");
  EXPECT_EQ(event["installer"]["cmd"], "/quiet /log=C:\\x.log");
  EXPECT_EQ(event["installer"]["build"], winsim::ToUtf8(VeldInstaller::GetInstallerVersion()));
  EXPECT_EQ(event["cancel"]["step"], "welcome.htm");
  EXPECT_EQ(event["cancel"]["reason"], "close");
  EXPECT_EQ(event["clicks"].size(), 1u);
  EXPECT_EQ(event["uninstall"][0]["version"], "13.0.0.1");
  EXPECT_EQ(event["geoIP"]["countryISO2"], "DE");
  EXPECT_EQ(event["geoIP"].begin().key(), "countryISO2");
  EXPECT_EQ(event["geoIP"]["isp"], "Loopback");
  EXPECT_FALSE(event["geoIP"].contains("latitude"));
  EXPECT_EQ(documents[0]["installation"]["UID"], winsim::ToUtf8(Stat().GetInstallationId()));
  EXPECT_NE(LogText().find("Sending statistic failed, StatImpl not initialized, InstallerMode: install"),
            std::string::npos);
}

TEST_F(StatImplTest, AFailedInstallReportsTheProgressItReached) {
  Stat().InitStatistics(3, L"/quiet");
  Stat().WaitForInit();
  VeldInstaller::MsiObject::GetState().reported.store(37);
  Stat().AppendInstallModule(false, L"edit", Config::FileVersion(L"14.0.355.3101"), L"C:\\p\\edit.msi", L"{E}", 0,
                             L"MSI Error 1603", 1603);
  VeldInstaller::MsiObject::GetState().reported.store(40);
  Stat().AppendInstallModule(true, L"main", Config::FileVersion(L"14.0.355.3101"), L"C:\\p\\main.msi", L"{M}", 0,
                             L"", 0);
  VeldInstaller::MsiObject::GetState().reported.store(0);
  Stat().Send(true);
  const auto documents = Documents();
  ASSERT_EQ(documents.size(), 1u);
  const auto& installs = documents[0]["event"]["install"];
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_EQ(installs[0]["progress"], 37);
  EXPECT_EQ(installs[1]["progress"], 100);
}

// The library object of the run, whose download parameters or location step fails.
class FailingStep : public AnalyticsLib::IStatist {
 public:
  FailingStep(std::shared_ptr<AnalyticsLib::IStatist> inner, bool params, bool location)
      : inner_(std::move(inner)), params_(params), location_(location) {}
  void SetDownloaderParams(const nlohmann::ordered_json& origin, const nlohmann::ordered_json& current) override {
    if (params_) throw std::runtime_error("the parameters are damaged");
    inner_->SetDownloaderParams(origin, current);
  }
  void SetGeoIP(const nlohmann::ordered_json& location) override {
    if (location_) throw std::runtime_error("the location is damaged");
    inner_->SetGeoIP(location);
  }
  void Init(const std::wstring& c, const std::wstring& t, const std::wstring& b) override { inner_->Init(c, t, b); }
  std::wstring GetInstallationId() override { return inner_->GetInstallationId(); }
  std::wstring OnThankYou(const std::wstring& url) override { return inner_->OnThankYou(url); }
  std::wstring OnAppOpen(const std::string& n, bool s, const std::string& e) override {
    return inner_->OnAppOpen(n, s, e);
  }
  void SetApplicationBuild(const std::wstring& b) override { inner_->SetApplicationBuild(b); }
  void SetPrevDownloaderParams(const nlohmann::ordered_json& p) override { inner_->SetPrevDownloaderParams(p); }
  void SetCommandLine(const std::wstring& c) override { inner_->SetCommandLine(c); }
  void SetLanguage(const std::wstring& l) override { inner_->SetLanguage(l); }
  void SetBuild(const std::wstring& b) override { inner_->SetBuild(b); }
  void SetConfigId(const std::wstring& c) override { inner_->SetConfigId(c); }
  void SetInstallerMode(uint32_t m) override { inner_->SetInstallerMode(m); }
  void SetInstallerError(const std::wstring& d, int32_t c) override { inner_->SetInstallerError(d, c); }
  void SetCancel(const std::string& s, const std::string& r) override { inner_->SetCancel(s, r); }
  void SetUpgrade(const std::wstring& a, const std::wstring& b, const std::wstring& c, const std::wstring& d,
                  const std::wstring& e) override {
    inner_->SetUpgrade(a, b, c, d, e);
  }
  void AddDownloadModule(const std::wstring& n, const std::wstring& v, const std::wstring& s, int32_t t, int32_t f,
                         int32_t sp, const std::wstring& l, int32_t p, const std::wstring& e, int32_t c) override {
    inner_->AddDownloadModule(n, v, s, t, f, sp, l, p, e, c);
  }
  void AddDownloadExternalApp(const std::wstring& n, const std::wstring& s, int32_t t, int32_t f, int32_t sp,
                              const std::wstring& l) override {
    inner_->AddDownloadExternalApp(n, s, t, f, sp, l);
  }
  void AddInstallModule(const std::wstring& n, const std::wstring& f, const std::wstring& v, const std::wstring& u,
                        const std::wstring& s, int32_t t, int32_t p, const std::wstring& e, int32_t c) override {
    inner_->AddInstallModule(n, f, v, u, s, t, p, e, c);
  }
  void AddInstallExternalApp(const std::wstring& n, const std::wstring& s, int32_t t, const std::wstring& b) override {
    inner_->AddInstallExternalApp(n, s, t, b);
  }
  void AddUninstallModule(const std::wstring& n, const std::wstring& v, const std::wstring& u, const std::wstring& p,
                          const std::wstring& pr) override {
    inner_->AddUninstallModule(n, v, u, p, pr);
  }
  void AddOffer(const std::string& n, const std::string& p, bool a, const std::wstring& b) override {
    inner_->AddOffer(n, p, a, b);
  }
  void AddOptionItem(int32_t k, const std::string& n, const std::string& v) override { inner_->AddOptionItem(k, n, v); }
  void ResetOptions() override { inner_->ResetOptions(); }
  void AddClick(const std::string& v, const std::string& s, const std::string& c, int32_t i, const std::string& n,
                const std::string& u) override {
    inner_->AddClick(v, s, c, i, n, u);
  }
  bool Send(const std::shared_ptr<http::Settings>& s) override { return inner_->Send(s); }
  bool Resend(const std::shared_ptr<http::Settings>& s) override { return inner_->Resend(s); }

 private:
  std::shared_ptr<AnalyticsLib::IStatist> inner_;
  bool params_, location_;
};

// A failing step of the start costs only its own part of the document.
TEST_F(StatImplTest, AFailingStepOfTheStartLeavesTheOthersInTheDocument) {
  struct Case {
    bool params, location;
    const char* record;
  };
  for (const Case& c : {Case{true, false, "SetDownloadsParams: the parameters are damaged"},
                        Case{false, true, "SetLocationInfo: the location is damaged"},
                        Case{true, true, "SetLocationInfo: the location is damaged"}}) {
    SCOPED_TRACE(c.record);
    const size_t before = Documents().size();
    StatImpl::Testing::SetStatistFactory(
        [c](const std::wstring& p, const std::wstring& t, const std::wstring& b) -> std::shared_ptr<AnalyticsLib::IStatist> {
          return std::make_shared<FailingStep>(AnalyticsLib::CreateStatistImpl(p, t, b), c.params, c.location);
        });
    StatImpl::Testing::Recreate();
    Stat().InitStatistics(3, L"/quiet");
    Stat().WaitForInit();
    Stat().Send(true);
    const auto documents = Documents();
    ASSERT_EQ(documents.size(), before + 1);
    const auto& event = documents.back()["event"];
    EXPECT_EQ(documents.back().contains("downloaderParams"), !c.params);
    EXPECT_EQ(event.contains("geoIP"), !c.location);
    EXPECT_EQ(event["installer"]["cmd"], "/quiet");
    EXPECT_EQ(event["installer"]["build"], winsim::ToUtf8(VeldInstaller::GetInstallerVersion()));
    EXPECT_EQ(event["installer"]["mode"], "silent install");
    EXPECT_NE(LogText().find(c.record), std::string::npos) << LogText();
  }
}

TEST_F(StatImplTest, WaitsAreBoundedAndASendBeforeTheStartOnlyWarns) {
  StatImpl::Testing::SetWaitBounds(300ms, 300ms);
  const auto start = std::chrono::steady_clock::now();
  Stat().WaitForInit();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 280ms);
  Stat().Send(true);
  Stat().WaitForSend();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_NE(LogText().find("Sending statistic failed, StatImpl not initialized, InstallerMode: undefined"),
            std::string::npos);
  EXPECT_TRUE(Documents().empty());
}

TEST_F(StatImplTest, WaitForInitFollowsASlowStartToItsEnd) {
  StatImpl::Testing::SetStatistFactory([](const std::wstring& p, const std::wstring& t, const std::wstring& b) {
    std::this_thread::sleep_for(600ms);
    return AnalyticsLib::CreateStatistImpl(p, t, b);
  });
  StatImpl::Testing::SetWaitBounds(300ms, 5s);
  Stat().InitStatistics(1, L"");
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  Stat().WaitForInit();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  Stat().Send(true);
  EXPECT_EQ(Documents().size(), 1u);
}

TEST_F(StatImplTest, AFailedStartDropsTheEventsAndReleasesTheWaiters) {
  StatImpl::Testing::SetStatistFactory(
      [](const std::wstring&, const std::wstring&, const std::wstring&) { return nullptr; });
  StatImpl::Testing::SetWaitBounds(200ms, 200ms);
  Stat().InitStatistics(3, L"");
  Stat().WaitForInit();
  Stat().SetInstallerError(L"x", 6);
  Stat().Send(true);
  EXPECT_TRUE(Documents().empty());
  EXPECT_NE(LogText().find("AnalyticsLib::CreateStatistImpl(...) return nullptr"), std::string::npos);
}

TEST_F(StatImplTest, DestroyDropsWhatIsQueuedAndLaterCallsDoNothing) {
  StatImpl::Testing::SetStatistFactory([](const std::wstring& p, const std::wstring& t, const std::wstring& b) {
    std::this_thread::sleep_for(300ms);
    return AnalyticsLib::CreateStatistImpl(p, t, b);
  });
  Stat().InitStatistics(2, L"");
  for (int i = 0; i < 100; ++i) Stat().OnClick("v", std::to_string(i), "", 0, "", "");
  Stat().Send(false);
  StatImpl::Destroy();
  EXPECT_EQ(Stat().GetInstallerMode(), 0u);
  EXPECT_TRUE(Stat().GetInstallationId().empty());
  Stat().Send(true);
  Stat().WaitForInit();
  EXPECT_TRUE(Documents().empty());
}

TEST(StatImplFigures, DownloadAndInstallItemsDeriveTheirFigures) {
  struct Case {
    uint64_t start, end;
    uint32_t bytes, percent;
    int32_t timeSec, speed, progress;
  };
  const Case cases[] = {
      {1000, 2500, 3000000, 100, 1500, 2000, 100},  // milliseconds and bytes per millisecond
      {2500, 2500, 3000000, 100, 0, 0, 100},
      {3000, 1000, 10, 40, 0, 0, 40},
      {0, 10, 5, 250, 10, 0, 100},
      {0, 0x80000001ull, 5, 0, 0, 0, 0},  // negative as a 32-bit difference
  };
  for (const auto& c : cases) {
    const auto f = StatImpl::DownloadItemFigures(c.start, c.end, c.bytes, c.percent);
    EXPECT_EQ(f.timeSec, c.timeSec) << c.start << " " << c.end;
    EXPECT_EQ(f.fileSizeB, static_cast<int32_t>(c.bytes));
    EXPECT_EQ(f.speedBPerSec, c.speed) << c.start << " " << c.end;
    EXPECT_EQ(f.progress, c.progress);
  }
  EXPECT_EQ(StatImpl::InstallSeconds(0, 99999), 0);
  EXPECT_EQ(StatImpl::InstallSeconds(1000, 43999), 42);
  EXPECT_EQ(StatImpl::InstallSeconds(0x100000000ull + 5000, 2000), 3);  // the low 32 bits, absolute
  EXPECT_EQ(InstallerModeName(0), "undefined");
  EXPECT_EQ(InstallerModeName(4), "install module or modules from app");
  EXPECT_EQ(InstallerModeName(17), "error");
  EXPECT_EQ(InstallerModeName(18), "undefined");
}

TEST_F(StatImplTest, TheDownloadParametersTakeTheInstallationIdAndTheCountry) {
  auto sources = VeldInstaller::DownloadParamsSources::Process();
  EXPECT_EQ(sources.installationId(), Stat().GetInstallationId());
  EXPECT_EQ(sources.installationId().size(), 36u);
  EXPECT_EQ(sources.countryIso2(), L"DE");
  EXPECT_EQ(Services().RequestsTo("/ipservice.asmx").size(), 1u);
}

TEST_F(StatImplTest, UploadsGoOutWithTheRunsOwnHttpSettings) {
  // The machine's administrator turned certificate checking off: only the run's own settings
  // know it, so only they reach a service whose certificate the machine does not trust.
  const DWORD off = 0;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14\\settings", 0, nullptr, 0,
                            KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, L"Verify Peer", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof off),
            ERROR_SUCCESS);
  RegCloseKey(key);
  const std::string authorization = GetSetupLogAuthorization(false);
  const std::string url = Services().Url("/api/v1/setup/log", "https_untrusted");
  AnalyticsLib::detail::SetUploadForTesting(
      [url, authorization](const std::shared_ptr<http::Settings>& s, const std::string& body) {
        return Request_SendSetupLogAt(url, authorization, s, body);
      });
  StatImpl::Testing::SetHttpSettingsFactory(nullptr);
  StatImpl::Testing::Recreate();
  Stat().InitStatistics(2, L"/quiet");
  Stat().WaitForInit();
  Stat().Send(true);
  const auto uploads = Services().RequestsTo("/api/v1/setup/log");
  ASSERT_EQ(uploads.size(), 1u) << LogText();
  EXPECT_EQ(uploads[0]["headers"]["user-agent"],
            "Tarn PDF Desktop 14 Installer " + winsim::ToUtf8(VeldInstaller::GetInstallerVersion()));
}
