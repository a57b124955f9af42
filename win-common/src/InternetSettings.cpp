/*
 * Collects the proxies that the current user's Windows settings give for a URL. Automatic
 * detection, a configuration script and the fixed proxy text are tried in that order, and each
 * appends to the caller's list. The first two go through a WinHTTP session that is opened on first
 * use and kept for later calls. All proxy text ends up in one parser, which keeps the entries for
 * the URL's scheme.
 */
#include "InternetSettings.h"

#include "WinException.h"

#include <winsim/errors.h>

#include <boost/scope_exit.hpp>

#include <cstring>
#include <stdexcept>

namespace WinCommon {

std::wstring UrlScheme(const std::wstring& url) {
  size_t pos = url.find(L"://");
  return pos == std::wstring::npos ? L"http" : url.substr(0, pos);
}

void AddProxyEntry(ProxyList& list, const std::wstring& entry) {
  std::wstring rest = entry;
  size_t scheme = rest.find(L"://");
  if (scheme != std::wstring::npos) rest = rest.substr(scheme + 3);
  ProxyEntry proxy;
  size_t colon = rest.find(L':');
  if (colon == std::wstring::npos) {
    // A host without a port keeps its host; the HTTP layer takes the scheme's port.
    proxy.host = rest;
  } else {
    proxy.host = rest.substr(0, colon);
    try {
      // std::stoi throws when there are no digits or the number is too large. The entry is still
      // added, with port -1.
      proxy.port = std::stoi(rest.substr(colon + 1));
    } catch (const std::exception&) {
      proxy.port = -1;
    }
  }
  list.push_back(proxy);
}

// Entries are separated by semicolons or white space, and one without "=" serves any scheme. For
// "https", the text "http=a:80;https=b:443 c:8080" skips the first piece and adds b:443 and
// c:8080.
void AddProxiesForScheme(ProxyList& list, const std::wstring& scheme, const std::wstring& proxyText) {
  size_t start = 0;
  for (;;) {
    size_t end = proxyText.find_first_of(L"; \t\r\n", start);
    std::wstring piece = proxyText.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    // Separators side by side leave nothing between them: no proxy there.
    if (!piece.empty()) {
      size_t eq = piece.find(L'=');
      std::wstring pieceScheme = eq == std::wstring::npos ? scheme : piece.substr(0, eq);
      std::wstring entry = eq == std::wstring::npos ? piece : piece.substr(eq + 1);
      if (pieceScheme == scheme && !entry.empty()) AddProxyEntry(list, entry);
    }
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
}

InternetSettings::~InternetSettings() { CloseSession(); }

void InternetSettings::CloseSession() {
  if (session_) WinHttpCloseHandle(session_);
  // Clearing the member prevents a second close and makes the next lookup open a new session.
  session_ = nullptr;
}

void InternetSettings::ResolveAutoProxyForURL(const std::wstring& url, bool autoDetect, const wchar_t* scriptUrl,
                                              ProxyList& list) {
  if (!session_) {
    session_ = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session_) WINCOMMON_THROW_WIN_ERROR(GetLastError());
    WinHttpSetTimeouts(session_, 10000, 10000, 5000, 5000);
  }
  WINHTTP_AUTOPROXY_OPTIONS options = {};
  if (autoDetect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (scriptUrl) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = scriptUrl;
  }
  options.fAutoLogonIfChallenged = FALSE;
  WINHTTP_PROXY_INFO info = {};
  BOOL ok = WinHttpGetProxyForUrl(session_, url.c_str(), &options, &info);
  // Credentials are offered only after the first attempt fails for want of a login.
  if (!ok && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
    options.fAutoLogonIfChallenged = TRUE;
    ok = WinHttpGetProxyForUrl(session_, url.c_str(), &options, &info);
  }
  if (!ok) {
    // The code is saved first because closing the session may change the thread's last error.
    DWORD code = GetLastError();
    // A discovery that timed out or found no service leaves the session unusable: the next call opens another.
    if (code == ERROR_WINHTTP_TIMEOUT || code == 12178 || code == ERROR_WINHTTP_AUTODETECTION_FAILED) CloseSession();
    WINCOMMON_THROW_WIN_ERROR(code);
  }
  // WinHTTP hands these strings to the caller. The guard frees them even if adding an entry
  // throws.
  BOOST_SCOPE_EXIT_ALL(&info) {
    if (info.lpszProxy) GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
  };
  // An answer of direct access adds nothing to the list.
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy)
    AddProxiesForScheme(list, UrlScheme(url), info.lpszProxy);
}

void InternetSettings::GetProxyListForURL(const std::wstring& url, ProxyList& list) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config = {};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) WINCOMMON_THROW_WIN_ERROR(GetLastError());
  BOOST_SCOPE_EXIT_ALL(&config) {
    if (config.lpszAutoConfigUrl) GlobalFree(config.lpszAutoConfigUrl);
    if (config.lpszProxy) GlobalFree(config.lpszProxy);
    if (config.lpszProxyBypass) GlobalFree(config.lpszProxyBypass);
  };
  // A failed lookup is dropped so that the remaining sources still count. The list may therefore
  // stay empty without an exception, and a proxy found twice appears twice.
  if (config.fAutoDetect) {
    try {
      ResolveAutoProxyForURL(url, true, nullptr, list);
    } catch (const WinException&) {
    }
  }
  if (config.lpszAutoConfigUrl) {
    try {
      ResolveAutoProxyForURL(url, false, config.lpszAutoConfigUrl, list);
    } catch (const WinException&) {
    }
  }
  if (config.lpszProxy) AddProxiesForScheme(list, UrlScheme(url), config.lpszProxy);
}

}  // namespace WinCommon
