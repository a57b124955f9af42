// HTTP settings that need nothing of the run's options: the installer's user agent, checked
// certificates, the user's system proxies and no proxy credentials.
#pragma once

#include <HttpClient.h>

namespace VeldInstaller {

class CrashHandlerHttpSettings : public http::Settings {
 public:
  std::string GetUserAgent() override;
  bool VerifyPeer() override { return true; }
  std::string GetSslTag() override { return std::string(); }
  std::vector<http::Proxy> GetProxies(const std::string& url) override;
  http::ProxyCredentials GetProxyCredentials(const http::Proxy&) override { return {}; }
};

}  // namespace VeldInstaller
