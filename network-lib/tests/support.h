// Shared pieces of the network tests: settings a test fills in, and a machine that trusts the
// fake services' test root.
#pragma once

#include "HttpClient.h"

#include <fake_services.h>
#include <fresh_machine.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nettest {

class TestSettings : public http::Settings {
 public:
  std::string GetUserAgent() override { return userAgent; }
  bool VerifyPeer() override { return verifyPeer; }
  std::string GetSslTag() override { return std::string(); }
  std::vector<http::Proxy> GetProxies(const std::string&) override { return proxies; }
  http::ProxyCredentials GetProxyCredentials(const http::Proxy& proxy) override {
    std::lock_guard<std::mutex> lock(mutex);
    asked.push_back(proxy.port);
    auto it = credentials.find(proxy.port);
    return it == credentials.end() ? http::ProxyCredentials{} : it->second;
  }

  std::string userAgent;
  bool verifyPeer = true;
  std::vector<http::Proxy> proxies;
  std::map<int, http::ProxyCredentials> credentials;
  std::vector<int> asked;
  std::mutex mutex;
};

// Port of "127.0.0.1:<port>".
inline int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// One fake-services program for the whole test program: it is slow to start once per test.
e2e::FakeServices& Services();
// The folder the download server serves (a host folder of the test program's own).
const std::string& ServedFolder();
// Writes a file of `size` bytes (a repeating pattern) into the served folder.
void ServeFile(const std::string& name, size_t size);
std::string ReadHostFile(const std::string& hostPath);

// A fresh machine whose trusted roots hold the fake services' test root.
class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // machine.json facts of the test's machine, over the defaults.
  virtual nlohmann::json Facts() { return nlohmann::json::object(); }
  std::unique_ptr<winsim::testing::FreshMachine> machine;
  std::shared_ptr<TestSettings> settings = std::make_shared<TestSettings>();
};

}  // namespace nettest
