// WinHTTP's proxy configuration: the user's Internet Settings and automatic discovery (WPAD and
// proxy auto-configuration scripts), answered from the "proxy" facts of machine.json:
//   "proxy": {"auto_detect": <answer>, "pac": {"<script URL>": <answer>}}
// where an answer is null (nothing found), "DIRECT", a proxy list ("PROXY a:8080; PROXY b:3128"
// or "a:8080;b:3128"), {"error": <code>}, or {"proxy": <list>, "logon": true} for a discovery
// that needs automatic log-on. A script URL that is not listed cannot be downloaded.
#pragma once

#include "winsim/base.h"
#include "winsim/winerror.h"

typedef LPVOID HINTERNET;
typedef WORD INTERNET_PORT;

#ifndef WINSIM_GLOBAL_MEMORY_DEFINED
#define WINSIM_GLOBAL_MEMORY_DEFINED
#define GMEM_FIXED 0x0000
#define GMEM_ZEROINIT 0x0040
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL GlobalFree(HGLOBAL memory);  // NULL on success
#endif

#define WINHTTP_ACCESS_TYPE_DEFAULT_PROXY 0
#define WINHTTP_ACCESS_TYPE_NO_PROXY 1
#define WINHTTP_ACCESS_TYPE_NAMED_PROXY 3
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#define WINHTTP_NO_PROXY_NAME nullptr
#define WINHTTP_NO_PROXY_BYPASS nullptr
#define WINHTTP_FLAG_ASYNC 0x10000000

#define WINHTTP_AUTOPROXY_AUTO_DETECT 0x00000001
#define WINHTTP_AUTOPROXY_CONFIG_URL 0x00000002
#define WINHTTP_AUTO_DETECT_TYPE_DHCP 0x00000001
#define WINHTTP_AUTO_DETECT_TYPE_DNS_A 0x00000002

#ifndef ERROR_WINHTTP_INCORRECT_HANDLE_TYPE
#define ERROR_WINHTTP_INCORRECT_HANDLE_TYPE 12018L
#endif
#ifndef ERROR_WINHTTP_UNRECOGNIZED_SCHEME
#define ERROR_WINHTTP_UNRECOGNIZED_SCHEME 12006L
#endif

typedef struct {
  BOOL fAutoDetect;
  LPWSTR lpszAutoConfigUrl;
  LPWSTR lpszProxy;
  LPWSTR lpszProxyBypass;
} WINHTTP_CURRENT_USER_IE_PROXY_CONFIG;

typedef struct {
  DWORD dwFlags;
  DWORD dwAutoDetectFlags;
  LPCWSTR lpszAutoConfigUrl;
  LPVOID lpvReserved;
  DWORD dwReserved;
  BOOL fAutoLogonIfChallenged;
} WINHTTP_AUTOPROXY_OPTIONS;

typedef struct {
  DWORD dwAccessType;
  LPWSTR lpszProxy;
  LPWSTR lpszProxyBypass;
} WINHTTP_PROXY_INFO, *LPWINHTTP_PROXY_INFO;

// From HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings: ProxyEnable, ProxyServer,
// ProxyOverride, AutoConfigURL, and automatic detection from Connections\DefaultConnectionSettings
// (on when that value is missing, as on a new profile). Strings are freed with GlobalFree.
BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config);
HINTERNET WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR proxyName, LPCWSTR proxyBypass, DWORD flags);
BOOL WinHttpCloseHandle(HINTERNET handle);
BOOL WinHttpSetTimeouts(HINTERNET handle, int resolveTimeout, int connectTimeout, int sendTimeout,
                        int receiveTimeout);
// Strings of the answer are freed with GlobalFree.
BOOL WinHttpGetProxyForUrl(HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* options,
                           WINHTTP_PROXY_INFO* proxyInfo);

namespace winsim {
// The time-outs last set on a session handle (resolve, connect, send, receive), for tests.
bool WinHttpSessionTimeouts(HINTERNET handle, int out[4]);
// How many sessions this process has open, for tests.
size_t WinHttpOpenSessions();
}  // namespace winsim
