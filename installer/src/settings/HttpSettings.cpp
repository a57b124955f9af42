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

// The proxy page keeps the address as its masked field shows it ("010.000.000.001"); a
// resolver would read those leading zeros as octal, so the numbers are written plainly.
std::string PlainAddress(const std::string& host) {
  std::string out;
  size_t start = 0;
  for (int group = 0; group < 4; ++group) {
    const size_t end = group < 3 ? host.find('.', start) : host.size();
    if (end == std::string::npos || end == start || end - start > 3) return host;
    int value = 0;
    for (size_t i = start; i < end; ++i) {
      if (host[i] < '0' || host[i] > '9') return host;
      value = value * 10 + (host[i] - '0');
    }
    if (value > 255) return host;
    out += (group ? "." : "") + std::to_string(value);
    start = end + 1;
  }
  return out;
}

// The proxy the user gave on the proxy page, when the record says to use it.
bool ChosenProxy(const std::shared_ptr<ProxyInfo>& record, http::Proxy& proxy) {
  if (!record || !record->useProxy || record->ip.empty() || record->port.empty()) return false;
  try {
    const int port = std::stoi(record->port);
    if (port <= 0 || port > 65535) return false;
    proxy = {port, PlainAddress(record->ip)};
    return true;
  } catch (const std::exception&) {
    return false;
  }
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
  http::Proxy chosen;
  if (ChosenProxy(options->GetProxySettings(), chosen)) return {chosen};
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
  const bool sameHost = !record->ip.empty() && winsim::EqualsNoCase(winsim::FromUtf8(PlainAddress(record->ip)),
                                                                    winsim::FromUtf8(PlainAddress(proxy.host)));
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
