// Shared pieces of the analytics tests: a fresh machine with a logger, the fake analytics service
// as the upload's target, and a fixed clock.
#pragma once

#include <HttpClient.h>
#include <Log.h>

#include <fake_services.h>
#include <fresh_machine.h>

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

namespace analyticstest {

class TestSettings : public http::Settings {
 public:
  std::string GetUserAgent() override { return "analytics tests"; }
  bool VerifyPeer() override { return true; }
  std::string GetSslTag() override { return std::string(); }
  std::vector<http::Proxy> GetProxies(const std::string&) override { return {}; }
  http::ProxyCredentials GetProxyCredentials(const http::Proxy&) override { return {}; }
};

// One fake-services program for the whole test program.
e2e::FakeServices& Services();

// 2024-03-05T14:07:09 UTC.
constexpr std::time_t kFixedTime = 1709647629;

class AnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual nlohmann::json Facts() { return nlohmann::json::object(); }
  virtual Log::Level::Enum LogLevel() { return Log::Level::Info; }

  std::string LogText() const;
  // Host path of a Windows path of the machine.
  std::string Host(const std::wstring& path) const;
  std::string ReadFile(const std::wstring& path) const;
  void WriteFile(const std::wstring& path, const std::string& text) const;
  bool Exists(const std::wstring& path) const;
  // The bodies the analytics service received since the last Reset, oldest first.
  std::vector<std::string> Uploads() const;
  // No scripts and no records; the build's token stays the accepted one.
  void ResetServices() const;

  std::unique_ptr<winsim::testing::FreshMachine> machine;
  std::shared_ptr<Log::Logger> logger;
  std::shared_ptr<http::Settings> settings = std::make_shared<TestSettings>();
  // C:\ProgramData\Tarn PDF Desktop 14\Installation
  const std::wstring dataDir = L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation";
  const std::wstring queueFile = dataDir + L"\\logs\\installation-log.json";
};

}  // namespace analyticstest
