#include "HttpSettings.h"

#include "InternetSettings.h"
#include "WinException.h"

#include <winsim/strings.h>

#include <boost/format.hpp>

#include <mutex>

namespace VeldInstaller {
namespace Options {

namespace {

const char kInstallerVersion[] = "14.0.355.3101";

std::mutex g_proxyLock;
WinCommon::ProxyList& ProxyList() {
  static WinCommon::ProxyList list;
  return list;
}

}  // namespace

std::shared_ptr<http::Settings> OptionsImpl::CreateHttpSettings() { return std::make_shared<HttpSettings>(this); }

std::string OptionsImpl::HttpSettings::GetUserAgent() {
  return (boost::format("%s Installer %s") % winsim::ToUtf8(options->settings.GetProductName()) % kInstallerVersion)
      .str();
}

bool OptionsImpl::HttpSettings::VerifyPeer() { return ReadVerifyPeerSetting(); }

std::string OptionsImpl::HttpSettings::GetSslTag() { return options->GetSslTag(); }

std::vector<http::Proxy> OptionsImpl::HttpSettings::GetProxies(const std::string& url) {
  // One detection at a time: the others then share what it found.
  std::lock_guard<std::mutex> lock(g_proxyLock);
  WinCommon::ProxyList& list = ProxyList();
  if (list.empty()) {
    try {
      WinCommon::InternetSettings internet;
      internet.GetProxyListForURL(winsim::FromUtf8(url), list);
    } catch (const WinCommon::Exception&) {
    }
  }
  std::vector<http::Proxy> answer;
  for (const auto& entry : list) answer.push_back({entry.port, winsim::ToUtf8(entry.host)});
  return answer;
}

http::ProxyCredentials OptionsImpl::HttpSettings::GetProxyCredentials(const http::Proxy& proxy) {
  const std::shared_ptr<ProxyInfo> record = options->GetProxySettings();
  if (!record) return {};
  // The password goes only to the proxy the user saved it for, never to one that discovery
  // on the local network named.
  const bool sameHost = !record->ip.empty() && winsim::EqualsNoCase(winsim::FromUtf8(record->ip),
                                                                    winsim::FromUtf8(proxy.host));
  const bool samePort = record->port.empty() || record->port == std::to_string(proxy.port);
  if (!sameHost || !samePort) return {};
  return {record->user, record->pass};
}

void OptionsImpl::HttpSettings::ForgetProxies() {
  std::lock_guard<std::mutex> lock(g_proxyLock);
  ProxyList().clear();
}

}  // namespace Options
}  // namespace VeldInstaller
