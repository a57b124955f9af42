#include "CrashHandlerHttpSettings.h"

#include "InstallerResources.h"

#include <InternetSettings.h>

#include <winsim/strings.h>

namespace VeldInstaller {

std::string CrashHandlerHttpSettings::GetUserAgent() {
  return "Tarn PDF Desktop 14 Installer " + winsim::ToUtf8(GetInstallerVersion());
}

std::vector<http::Proxy> CrashHandlerHttpSettings::GetProxies(const std::string& url) {
  WinCommon::InternetSettings settings;
  WinCommon::ProxyList list;
  settings.GetProxyListForURL(winsim::FromUtf8(url), list);
  std::vector<http::Proxy> proxies;
  for (const auto& entry : list) {
    http::Proxy proxy;
    proxy.host = winsim::ToUtf8(entry.host);
    proxy.port = entry.port;
    proxies.push_back(proxy);
  }
  return proxies;
}

}  // namespace VeldInstaller
