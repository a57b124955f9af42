#include <winsim/filesystem.h>
#include "GeoIpDetector.h"
#include "InstallerFolders.h"
#include "ProcUtil.h"
#include "TelemetryBuildSettings.h"

#include <HttpClient.h>
#include <Log.h>

#include <fake_services.h>
#include <fresh_machine.h>

#include <winsim/machine.h>
#include <winsim/strings.h>
#include <winsim/trust.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using VeldInstaller::GeoIpDetector;

namespace {

e2e::FakeServices& Services() {
  static e2e::FakeServices services;
  return services;
}

std::string Envelope(const std::string& result) {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
                     "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
                     "<GetLocationInfoResponse xmlns=\"") +
         TELEMETRY_GEOIP_NAMESPACE + "\"><GetLocationInfoResult>" + result +
         "</GetLocationInfoResult></GetLocationInfoResponse></soap:Body></soap:Envelope>";
}

class GeoIpDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool curlReady = (http::GlobalInit(), true);
    (void)curlReady;
    winsim::SetImageBitness(32);
    ProcUtil::ForgetIs64BitWindows();
    machine_ = std::make_unique<winsim::testing::FreshMachine>();
    VeldInstaller::detail::ResetInstallerFolders();
    std::string error;
    if (!winsim::AddTrustedRoot(e2e::FakeServices::TestRootCertificate(), &error)) ADD_FAILURE() << error;
    Services().Reset();
    GeoIpDetector::Testing::SetEndpoint(winsim::FromUtf8(Services().Url("/ipservice.asmx", "https")));
    GeoIpDetector::Testing::Reset();
  }
  void TearDown() override {
    GeoIpDetector::Testing::Reset();
    GeoIpDetector::Testing::SetEndpoint(L"");
    VeldInstaller::detail::ResetInstallerFolders();
    machine_.reset();
    winsim::SetImageBitness(64);
    ProcUtil::ForgetIs64BitWindows();
  }
  size_t Asked() const { return Services().RequestsTo("/ipservice.asmx").size(); }
  bool CacheExists() const { return winsim::filesystem::exists(GeoIpDetector::CachePath()); }
  std::unique_ptr<winsim::testing::FreshMachine> machine_;
};

}  // namespace

TEST_F(GeoIpDetectorTest, TheServiceIsAskedOnceAndItsAnswerHeldForTheProcess) {
  auto first = GeoIpDetector::Detect();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->country, L"Germany");
  EXPECT_EQ(first->countryISO2, L"DE");
  EXPECT_EQ(first->city, L"K\u00f6ln");
  EXPECT_EQ(first->IPAddress, L"127.0.0.1");
  EXPECT_EQ(first->status, L"OK");
  // Coordinates stay out of the attributes but in the raw answer that the cache keeps.
  EXPECT_FALSE(first->attributes.contains("latitude"));
  EXPECT_FALSE(first->attributes.contains("longitude"));
  EXPECT_EQ(first->attributes["isp"], "Loopback");
  EXPECT_NE(first->raw.find(L"latitude=\"50.94\""), std::wstring::npos);
  EXPECT_EQ(GeoIpDetector::Detect(), first);
  EXPECT_EQ(Asked(), 1u);
  const auto record = Services().RequestsTo("/ipservice.asmx")[0];
  EXPECT_EQ(record["soap"]["valid"], true) << record["soap"].dump();
  EXPECT_EQ(record["soap"]["namespace"], TELEMETRY_GEOIP_NAMESPACE);
  EXPECT_EQ(record["soap"]["ip_nil"], true);
}

TEST_F(GeoIpDetectorTest, TheCacheServesTheNextProcessWithoutTheService) {
  GeoIpDetector::SaveLocationInfoCache();  // nothing held yet: nothing written, a later save still works
  EXPECT_FALSE(CacheExists());
  ASSERT_TRUE(GeoIpDetector::Detect());
  GeoIpDetector::SaveLocationInfoCache();
  ASSERT_TRUE(CacheExists());
  std::ifstream in(winsim::HostPath(GeoIpDetector::CachePath()).value());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find_first_of("\r\n<"), std::string::npos);  // one line of Base64, not the answer

  GeoIpDetector::Testing::Reset();  // a new process; the service is down
  Services().Script({{"path", "/ipservice.asmx"}, {"status", 500}, {"body", "down"}});
  auto cached = GeoIpDetector::Detect();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->city, L"K\u00f6ln");
  EXPECT_EQ(Asked(), 1u);

  // A damaged cache falls through to the service.
  std::ofstream(winsim::HostPath(GeoIpDetector::CachePath()).value(), std::ios::trunc) << "AAAAbroken";
  GeoIpDetector::Testing::Reset();
  EXPECT_FALSE(GeoIpDetector::Detect());
  EXPECT_EQ(Asked(), 3u);
}

TEST_F(GeoIpDetectorTest, AClearedCacheIsWrittenAgainByTheNextSave) {
  ASSERT_TRUE(GeoIpDetector::Detect());
  GeoIpDetector::SaveLocationInfoCache();
  GeoIpDetector::ClearLocationInfo();
  EXPECT_FALSE(CacheExists());
  ASSERT_TRUE(GeoIpDetector::Detect());
  EXPECT_EQ(Asked(), 2u);
  GeoIpDetector::SaveLocationInfoCache();
  EXPECT_TRUE(CacheExists());
}

TEST_F(GeoIpDetectorTest, AnAnswerWithoutLocationIsAskedTwiceAndGivesNothing) {
  Services().Script({{"path", "/ipservice.asmx"}, {"body", Envelope("&lt;other/&gt;")}});
  EXPECT_FALSE(GeoIpDetector::Detect());
  EXPECT_EQ(Asked(), 2u);
  Services().Reset();
  Services().Script({{"path", "/ipservice.asmx"}, {"times", 1},
                     {"body", Envelope("&lt;?xml version=\"1.0\"?&gt;&lt;geoIP country=\"France\" countryISO2=\"FR\"/&gt;")}});
  auto location = GeoIpDetector::Detect();
  ASSERT_TRUE(location);
  EXPECT_EQ(location->countryISO2, L"FR");
  EXPECT_EQ(location->city, L"");
  EXPECT_EQ(Asked(), 1u);
}

TEST_F(GeoIpDetectorTest, ConcurrentFirstLookupsAskOnce) {
  Services().Script({{"path", "/ipservice.asmx"}, {"delay_ms", 300},
                     {"body", Envelope("&lt;geoIP country=\"Italy\" countryISO2=\"IT\"/&gt;")}});
  std::vector<std::thread> threads;
  std::vector<GeoIpDetector::LocationInfoPtr> seen(6);
  for (auto& s : seen) threads.emplace_back([&s] { s = GeoIpDetector::Detect(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  ASSERT_TRUE(seen[0]);
  EXPECT_EQ(Asked(), 1u);
}
