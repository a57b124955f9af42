#include "AppOptions.h"
#include "BoundedJson.h"

#include "CommandLineArgs.h"
#include "EnvironmentHolder.h"
#include "FSUtilBase.h"
#include "Log.h"
#include "RsaStrings.h"

#include <winsim/dpapi.h>
#include <winsim/filesystem.h>
#include <winsim/shlobj.h>
#include <winsim/strings.h>
#include <winsim/wincred.h>
#include <winsim/windows.h>
#include <winsim/winhttp.h>

#include <boost/regex.hpp>

#include <cwchar>
#include <iterator>

namespace fs = winsim::filesystem;

namespace VeldInstaller {
namespace Options {

namespace {

// APPDATA of the token's user, read from a fresh environment block; empty on any failure.
std::wstring TokenAppData() {
  try {
    WinCommon::ScopedHandle token(WinCommon::OpenCurrentProcessToken());
    if (!token.get()) return std::wstring();
    WinCommon::EnvironmentHolder environment(token.get());
    for (const wchar_t* entry = environment.GetEnvironment(); entry && *entry; entry += std::wcslen(entry) + 1) {
      const std::wstring text(entry);
      if (text.compare(0, 8, L"APPDATA=") == 0) return text.substr(8);
    }
  } catch (...) {
  }
  return std::wstring();
}

// A credential's user and password; the password only when the blob is text without a NUL.
void CopyCredential(const CREDENTIALW& credential, IEProxySettings& settings) {
  if (credential.UserName && *credential.UserName)
    settings.user.assign(credential.UserName, wcsnlen(credential.UserName, CRED_MAX_USERNAME_LENGTH));
  if (credential.CredentialBlob && credential.CredentialBlobSize) {
    const size_t count = credential.CredentialBlobSize / sizeof(wchar_t);
    const auto* text = reinterpret_cast<const wchar_t*>(credential.CredentialBlob);
    if (wcsnlen(text, count) == count) settings.password.assign(text, count);
  }
}

}  // namespace

std::wstring AppOptionsFilePath(const std::wstring& commandLine) {
  std::wstring base = FSUtilBase::GetSpecialFolderPath(CSIDL_APPDATA);
  CommandLineArgs args(commandLine);
  if (args.HasSwitch(L"-embedding") || args.HasSwitch(L"/update")) {
    const std::wstring own = TokenAppData();
    if (!own.empty()) base = own;
  }
  return (fs::path(base) / L"Tarn PDF Desktop 14" / L"settings" / L"app_options.json").wstring();
}

std::wstring LinkOnTheWay(const std::wstring& path) {
  fs::path at(path);
  for (int level = 0; level < 3 && at.has_relative_path(); ++level, at = at.parent_path()) {
    const DWORD attributes = GetFileAttributesW(at.wstring().c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return at.wstring();
  }
  return std::wstring();
}

nlohmann::json AppSettings(const std::wstring& path) {
  nlohmann::json result;
  try {
    // Read as written: a file that a link leads to is the user's choice of someone else's file.
    const std::wstring link = LinkOnTheWay(path);
    if (!link.empty()) {
      LOG_RECORD_F(Log::Level::Error, L"inst", "AppSettings") << L"not read: " << link << L" is a link";
      return result;
    }
    if (!PathFileExistsW(path.c_str())) return result;
    // The user's own file: bounded like every document from outside.
    std::string text;
    if (!BoundedJson::ReadFile(path, &text)) return result;
    result = BoundedJson::Parse<nlohmann::json>(text);
  } catch (const std::exception& e) {
    LOG_RECORD_F(Log::Level::Error, L"inst", "AppSettings") << e.what();
    result = nlohmann::json();
  }
  return result;
}

std::string ProtectPassword(const std::string& password) {
  DATA_BLOB in{static_cast<DWORD>(password.size()), reinterpret_cast<BYTE*>(const_cast<char*>(password.data()))};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    throw std::runtime_error("CryptProtectData failed, LastError " + std::to_string(GetLastError()));
  const std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return Base64Encode(sealed);
}

std::string UnprotectPassword(const std::string& stored) {
  std::string bytes;
  try {
    bytes = Base64Decode(stored);
  } catch (...) {
    return stored;
  }
  if (bytes.empty()) return stored;
  DATA_BLOB in{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(&bytes[0])};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return stored;
  const std::string password(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return password;
}

IEProxySettings GetIEProxySettings() {
  IEProxySettings settings;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return settings;
  const std::wstring text = config.lpszProxy ? config.lpszProxy : L"";
  for (LPWSTR p : {config.lpszProxy, config.lpszProxyBypass, config.lpszAutoConfigUrl})
    if (p) GlobalFree(p);
  if (text.empty()) return settings;
  static const boost::wregex pattern(L"(\\S+)[:](\\S+)");
  boost::wsmatch match;
  if (boost::regex_search(text, match, pattern)) {
    settings.host = match.str(1);
    settings.port = match.str(2);
  }
  GetProxyCredentials(settings.host, settings.port, settings);
  return settings;
}

bool GetProxyCredentials(const std::wstring& host, const std::wstring& port, IEProxySettings& settings) {
  // A credential belongs to the proxy only when it was stored for exactly that proxy: one of
  // another service whose target merely contains the name must not be handed to it.
  if (host.empty()) return false;
  std::vector<std::wstring> targets = {host};
  if (!port.empty()) targets.push_back(host + L":" + port);
  for (const std::wstring& target : targets) {
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) continue;
    CopyCredential(*credential, settings);
    CredFree(credential);
    return true;
  }
  return false;
}

}  // namespace Options
}  // namespace VeldInstaller
