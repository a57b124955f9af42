/*
 * Gives each test a new simulated machine, a logger writing to it, a fixed clock and an upload
 * that goes to the one fake service shared by the whole process. SetUp creates the machine before
 * the logger, and TearDown clears the hooks and releases the logger before the machine. The file
 * helpers take Windows paths on that machine.
 */
#include <winsim/filesystem.h>
#include "support.h"

#include "InstallationId.h"
#include "Sender.h"
#include "TextUtil.h"

#include <OSVersion.h>
#include <Request_CheckForUpdates.h>

#include <winsim/machine.h>
#include <winsim/trust.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace analyticstest {

e2e::FakeServices& Services() {
  static e2e::FakeServices services;
  return services;
}

void AnalyticsTest::SetUp() {
  // The static's initializer runs once per process, however many tests call SetUp.
  static const bool curlReady = (http::GlobalInit(), true);
  (void)curlReady;
  winsim::SetImageBitness(32);
  // Facts() is called here and not in a constructor, where a derived fixture's override would not
  // be reached.
  machine = std::make_unique<winsim::testing::FreshMachine>(Facts());
  std::string error;
  if (!winsim::AddTrustedRoot(e2e::FakeServices::TestRootCertificate(), &error)) ADD_FAILURE() << error;
  logger = std::make_shared<Log::Logger>(L"C:\\Logs", LogLevel(), 20971520, 50);
  Log::LoggerInstance() = logger;
  AnalyticsLib::detail::ResetInstallationIdForTesting();
  AnalyticsLib::detail::SetClockForTesting([] { return kFixedTime; });

  // The service takes the build's own bearer token; the upload goes to its address on loopback.
  const std::string authorization = GetSetupLogAuthorization(false);
  ResetServices();
  const std::string url = Services().Url("/api/v1/setup/log", "https");
  // The strings are captured by value because they are locals of SetUp and the hook outlives it.
  AnalyticsLib::detail::SetUploadForTesting(
      [url, authorization](const std::shared_ptr<http::Settings>& s, const std::string& body) {
        return Request_SendSetupLogAt(url, authorization, s, body);
      });
}

void AnalyticsTest::TearDown() {
  AnalyticsLib::detail::SetUploadForTesting(nullptr);
  AnalyticsLib::detail::SetClockForTesting(nullptr);
  Log::LoggerInstance().reset();
  logger.reset();
  machine.reset();
}

void AnalyticsTest::ResetServices() const {
  Services().Reset();
  // Set after Reset, and without the seven characters of the scheme prefix.
  Services().SetAnalyticsToken(GetSetupLogAuthorization(false).substr(std::string("Bearer ").size()));
}

std::string AnalyticsTest::Host(const std::wstring& path) const { return winsim::HostPath(path).value_or(""); }

// A missing file reads as an empty string, just as an empty file does.
std::string AnalyticsTest::ReadFile(const std::wstring& path) const {
  std::ifstream in(Host(path), std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void AnalyticsTest::WriteFile(const std::wstring& path, const std::string& text) const {
  const std::string host = Host(path);
  winsim::filesystem::create_directories(winsim::filesystem::path(path).parent_path());
  std::ofstream(host, std::ios::binary | std::ios::trunc) << text;
}

bool AnalyticsTest::Exists(const std::wstring& path) const { return winsim::filesystem::exists(path); }

std::string AnalyticsTest::LogText() const {
  const std::wstring file = logger ? logger->GetCurrentFileName() : std::wstring();
  return file.empty() ? std::string() : ReadFile(file);
}

std::vector<std::string> AnalyticsTest::Uploads() const {
  std::vector<std::string> bodies;
  for (const auto& record : Services().RequestsTo("/api/v1/setup/log")) {
    // A rejected credential fails the test but does not stop the loop, so its body is still
    // returned.
    EXPECT_EQ(record["credentials"]["valid"], true);
    bodies.push_back(record["body"].get<std::string>());
  }
  return bodies;
}

}  // namespace analyticstest
