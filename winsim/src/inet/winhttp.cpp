// WinHTTP's proxy configuration over the user's Internet Settings and the machine's discovery facts.
#include "winsim/winhttp.h"

#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/registry.h"
#include "winsim/strings.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <set>

namespace {

const wchar_t kInternetSettings[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

struct Session {
  int timeouts[4] = {0, 60000, 30000, 30000};  // Windows' defaults: resolve, connect, send, receive
};

std::mutex g_mutex;
std::set<Session*>& Sessions() {
  static std::set<Session*>& sessions = *new std::set<Session*>;
  return sessions;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

Session* Find(HINTERNET handle) {
  auto* s = static_cast<Session*>(handle);
  return Sessions().count(s) ? s : nullptr;
}

LPWSTR GlobalString(const std::wstring& text) {
  auto* p = static_cast<LPWSTR>(GlobalAlloc(GPTR, (text.size() + 1) * sizeof(wchar_t)));
  if (p) std::wmemcpy(p, text.c_str(), text.size() + 1);
  return p;
}

bool ReadString(HKEY key, const wchar_t* name, std::wstring& out) {
  DWORD size = 0;
  if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS)
    return false;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, text.data(), &size) !=
      ERROR_SUCCESS)
    return false;
  text.resize(std::wcslen(text.c_str()));
  out = text;
  return true;
}

// "PROXY a:1; PROXY b:2" of a script, or a plain list, as WinHTTP's "a:1;b:2".
std::wstring ProxyList(const std::string& answer) {
  std::wstring text = winsim::FromUtf8(answer), out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(L';', start);
    std::wstring item = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    while (!item.empty() && item.front() == L' ') item.erase(0, 1);
    while (!item.empty() && item.back() == L' ') item.pop_back();
    if (item.size() > 6 && winsim::EqualsNoCase(item.substr(0, 6), L"PROXY ")) item = item.substr(6);
    if (!item.empty() && !winsim::EqualsNoCase(item, L"DIRECT")) out += (out.empty() ? L"" : L";") + item;
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return out;
}

// One discovery: ERROR_SUCCESS with the list (empty for a direct connection), or a failure.
DWORD Answer(const nlohmann::json& answer, bool autoLogon, DWORD missing, std::wstring& list) {
  if (answer.is_null()) return missing;
  if (answer.is_string()) {
    list = ProxyList(answer.get<std::string>());
    return ERROR_SUCCESS;
  }
  if (answer.is_object()) {
    if (answer.contains("error")) return answer["error"].get<DWORD>();
    if (answer.value("logon", false) && !autoLogon) return ERROR_WINHTTP_LOGIN_FAILURE;
    list = ProxyList(answer.value("proxy", std::string()));
    return ERROR_SUCCESS;
  }
  return missing;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  return (flags & GMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
}

HGLOBAL GlobalFree(HGLOBAL memory) {
  std::free(memory);
  return nullptr;
}

BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
  if (!config) return Fail(ERROR_INVALID_PARAMETER);
  std::memset(config, 0, sizeof *config);
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_READ, &key);
  if (rc == ERROR_FILE_NOT_FOUND) {
    config->fAutoDetect = TRUE;  // a profile that never changed its settings
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
  DWORD enable = 0, size = sizeof enable;
  RegGetValueW(key, nullptr, L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &enable, &size);
  // The connection settings keep their flags in the third DWORD: 2 proxy, 4 script, 8 detection.
  BYTE blob[1024];
  size = sizeof blob;
  BOOL autoDetect = TRUE;
  if (RegGetValueW(key, L"Connections", L"DefaultConnectionSettings", RRF_RT_REG_BINARY, nullptr, blob, &size) ==
          ERROR_SUCCESS &&
      size >= 12) {
    DWORD flags = 0;
    std::memcpy(&flags, blob + 8, sizeof flags);
    autoDetect = (flags & 8) != 0;
  }
  std::wstring text;
  config->fAutoDetect = autoDetect;
  if (ReadString(key, L"AutoConfigURL", text) && !text.empty()) config->lpszAutoConfigUrl = GlobalString(text);
  if (enable && ReadString(key, L"ProxyServer", text) && !text.empty()) config->lpszProxy = GlobalString(text);
  if (enable && ReadString(key, L"ProxyOverride", text) && !text.empty()) config->lpszProxyBypass = GlobalString(text);
  RegCloseKey(key);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

HINTERNET WinHttpOpen(LPCWSTR, DWORD accessType, LPCWSTR proxyName, LPCWSTR, DWORD) {
  if (accessType != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY && accessType != WINHTTP_ACCESS_TYPE_NO_PROXY &&
      accessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY && accessType != WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && (!proxyName || !*proxyName)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* s = new Session;
  std::lock_guard<std::mutex> lock(g_mutex);
  Sessions().insert(s);
  SetLastError(ERROR_SUCCESS);
  return s;
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Session* s = Find(handle);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  Sessions().erase(s);
  delete s;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WinHttpSetTimeouts(HINTERNET handle, int resolveTimeout, int connectTimeout, int sendTimeout,
                        int receiveTimeout) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Session* s = Find(handle);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  int values[4] = {resolveTimeout, connectTimeout, sendTimeout, receiveTimeout};
  for (int v : values)
    if (v < -1) return Fail(ERROR_INVALID_PARAMETER);
  std::memcpy(s->timeouts, values, sizeof values);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

bool winsim::WinHttpSessionTimeouts(HINTERNET handle, int out[4]) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Session* s = Find(handle);
  if (!s) return false;
  std::memcpy(out, s->timeouts, sizeof s->timeouts);
  return true;
}

size_t winsim::WinHttpOpenSessions() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return Sessions().size();
}

BOOL WinHttpGetProxyForUrl(HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* options,
                           WINHTTP_PROXY_INFO* proxyInfo) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Find(session)) return Fail(ERROR_INVALID_HANDLE);
  }
  if (!url || !options || !proxyInfo) return Fail(ERROR_INVALID_PARAMETER);
  std::memset(proxyInfo, 0, sizeof *proxyInfo);
  const DWORD flags = options->dwFlags;
  if (!(flags & (WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL))) return Fail(ERROR_INVALID_PARAMETER);
  if ((flags & WINHTTP_AUTOPROXY_AUTO_DETECT) && !options->dwAutoDetectFlags) return Fail(ERROR_INVALID_PARAMETER);
  if ((flags & WINHTTP_AUTOPROXY_CONFIG_URL) && (!options->lpszAutoConfigUrl || !*options->lpszAutoConfigUrl))
    return Fail(ERROR_INVALID_PARAMETER);
  std::wstring target = url;
  size_t scheme = target.find(L"://");
  if (scheme == std::wstring::npos) return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  std::wstring name = target.substr(0, scheme);
  if (!winsim::EqualsNoCase(name, L"http") && !winsim::EqualsNoCase(name, L"https"))
    return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);

  nlohmann::json facts = winsim::MachineFact("/proxy", nlohmann::json::object());
  std::wstring list;
  DWORD status = ERROR_WINHTTP_AUTODETECTION_FAILED;
  // Detection first; a script named by the caller is the fall-back.
  if (flags & WINHTTP_AUTOPROXY_AUTO_DETECT)
    status = Answer(facts.value("auto_detect", nlohmann::json()), options->fAutoLogonIfChallenged != FALSE,
                    ERROR_WINHTTP_AUTODETECTION_FAILED, list);
  if (status != ERROR_SUCCESS && (flags & WINHTTP_AUTOPROXY_CONFIG_URL)) {
    std::string script = winsim::ToUtf8(options->lpszAutoConfigUrl);
    nlohmann::json pac = facts.value("pac", nlohmann::json::object());
    nlohmann::json answer = pac.is_object() && pac.contains(script) ? pac[script] : nlohmann::json();
    status = Answer(answer, options->fAutoLogonIfChallenged != FALSE, ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, list);
  }
  if (status != ERROR_SUCCESS) return Fail(status);
  if (list.empty()) {
    proxyInfo->dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
  } else {
    proxyInfo->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    proxyInfo->lpszProxy = GlobalString(list);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
