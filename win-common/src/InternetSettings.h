// The proxies that the current user's Internet settings prescribe for a URL.
#pragma once

#include <winsim/winhttp.h>

#include <string>
#include <vector>

namespace WinCommon {

struct ProxyEntry {
  std::wstring host;
  int32_t port = -1;  // -1: none given, or not a number
};
typedef std::vector<ProxyEntry> ProxyList;

class InternetSettings {
 public:
  InternetSettings() = default;
  ~InternetSettings();
  InternetSettings(const InternetSettings&) = delete;
  InternetSettings& operator=(const InternetSettings&) = delete;

  // Discovered proxies first, then the script's, then the static ones.
  void GetProxyListForURL(const std::wstring& url, ProxyList& list);
  void ResolveAutoProxyForURL(const std::wstring& url, bool autoDetect, const wchar_t* scriptUrl, ProxyList& list);

 private:
  void CloseSession();
  HINTERNET session_ = nullptr;
};

std::wstring UrlScheme(const std::wstring& url);
void AddProxiesForScheme(ProxyList& list, const std::wstring& scheme, const std::wstring& proxyText);
void AddProxyEntry(ProxyList& list, const std::wstring& entry);

}  // namespace WinCommon
