// The HTTP settings of every client of the installer, over the options of the run.
#pragma once

#include "OptionsImpl.h"

namespace VeldInstaller {
namespace Options {

class OptionsImpl::HttpSettings : public http::Settings {
 public:
  explicit HttpSettings(OptionsImpl* options) : options(options) {}

  // "<product> Installer <version>".
  std::string GetUserAgent() override;
  bool VerifyPeer() override;
  std::string GetSslTag() override;
  // The proxy given on the proxy page while it is to be used; otherwise the proxies of the
  // user's Internet settings, found by the first call that finds any.
  std::vector<http::Proxy> GetProxies(const std::string& url) override;
  // The saved user and password, for the proxy they were saved for only.
  http::ProxyCredentials GetProxyCredentials(const http::Proxy& proxy) override;

  // Forgets the proxies found (tests that change the machine).
  static void ForgetProxies();

 private:
  OptionsImpl* options;
};

}  // namespace Options
}  // namespace VeldInstaller
