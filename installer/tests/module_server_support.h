// The machine of the module tests: the installer as a 32-bit process on 64-bit Windows, whose
// download server's name leads to the fake services' https port under a trusted test root.
#pragma once

#include "HttpClient.h"
#include "InstallerFolders.h"
#include "Log.h"
#include "OptionsImpl.h"
#include "ProcUtil.h"
#include "Request_CheckForUpdates.h"
#include "fresh_machine.h"

#include <fake_services.h>
#include <winsim/machine.h>
#include <winsim/trust.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace module_server {

inline e2e::FakeServices& Services() {
  static e2e::FakeServices services([] {
    e2e::FakeServicesOptions options;
    options.root = WINSIM_FIXTURES_DIR;
    return options;
  }());
  return services;
}

// The server path of a module's link.
inline std::string ModulePath(const std::string& module) {
  std::string base = DefaultDownloadBaseUrl();
  base = base.substr(base.find("://") + 3);
  return base.substr(base.find('/')) + "x64/module/" + module;
}

// A test's HTTP settings: its own user agent, the peer checked, no proxy.
class TestSettings : public http::Settings {
 public:
  explicit TestSettings(std::string userAgent) : userAgent_(std::move(userAgent)) {}
  std::string GetUserAgent() override { return userAgent_; }
  bool VerifyPeer() override { return true; }
  std::string GetSslTag() override { return std::string(); }
  std::vector<http::Proxy> GetProxies(const std::string&) override { return {}; }
  http::ProxyCredentials GetProxyCredentials(const http::Proxy&) override { return {}; }

 private:
  std::string userAgent_;
};

class ModuleServerTest : public ::testing::Test {
 protected:
  // A new machine; facts of the test's own are merged with the download server's name.
  void StartMachine(nlohmann::json facts = nlohmann::json::object()) {
    static const bool curlReady = (http::GlobalInit(), true);
    (void)curlReady;
    winsim::SetImageBitness(32);
    ProcUtil::ForgetIs64BitWindows();
    std::string host = DefaultDownloadBaseUrl();
    host = host.substr(host.find("://") + 3);
    host = host.substr(0, host.find('/'));
    facts["network"] = {{"hosts", {{host, "127.0.0.1:" + std::to_string(Services().Ports().https)}}}};
    machine = std::make_unique<winsim::testing::FreshMachine>(facts);
    std::string error;
    ASSERT_TRUE(winsim::AddTrustedRoot(e2e::FakeServices::TestRootCertificate(), &error)) << error;
    Services().Reset();
    VeldInstaller::detail::ResetInstallerFolders();
  }
  void TearDown() override {
    VeldInstaller::Options::OptionsImpl::SetInstance(nullptr);
    Log::LoggerInstance().reset();
    VeldInstaller::detail::ResetInstallerFolders();
    winsim::SetImageBitness(64);
    ProcUtil::ForgetIs64BitWindows();
  }

  std::unique_ptr<winsim::testing::FreshMachine> machine;
};

}  // namespace module_server
