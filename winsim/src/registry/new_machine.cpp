// The base keys of a new machine, from its facts.
#include "registry/store.h"
#include "winsim/machine.h"
#include "winsim/registry.h"
#include "winsim/strings.h"

#include <cstdio>
#include <map>
#include <string>

namespace winsim::registry {

namespace {

// Every write names its branch itself, so a 32-bit caller making the machine changes nothing.
constexpr REGSAM kNative = KEY_WOW64_64KEY;

void Key(HKEY root, const std::wstring& path, DWORD options = REG_OPTION_NON_VOLATILE) {
  HKEY k = nullptr;
  if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, options, KEY_ALL_ACCESS | kNative, nullptr, &k, nullptr) ==
      ERROR_SUCCESS)
    RegCloseKey(k);
}

void Text(HKEY root, const std::wstring& path, const std::wstring& name, const std::wstring& value,
          DWORD type = REG_SZ, DWORD options = REG_OPTION_NON_VOLATILE) {
  HKEY k = nullptr;
  if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, options, KEY_ALL_ACCESS | kNative, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return;
  RegSetValueExW(k, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
}

void Dword(HKEY root, const std::wstring& path, const std::wstring& name, DWORD value) {
  RegSetKeyValueW(root, path.c_str(), name.c_str(), REG_DWORD, &value, sizeof value);
}

std::wstring LocaleName(unsigned lcid) {
  static const std::map<unsigned, const wchar_t*>& kNames = *new const std::map<unsigned, const wchar_t*>{
      {1025, L"ar-SA"}, {1028, L"zh-TW"}, {1029, L"cs-CZ"}, {1030, L"da-DK"}, {1031, L"de-DE"}, {1032, L"el-GR"},
      {1033, L"en-US"}, {1035, L"fi-FI"}, {1036, L"fr-FR"}, {1037, L"he-IL"}, {1038, L"hu-HU"}, {1040, L"it-IT"},
      {1041, L"ja-JP"}, {1042, L"ko-KR"}, {1043, L"nl-NL"}, {1044, L"nb-NO"}, {1045, L"pl-PL"}, {1046, L"pt-BR"},
      {1049, L"ru-RU"}, {1053, L"sv-SE"}, {1055, L"tr-TR"}, {1058, L"uk-UA"}, {2052, L"zh-CN"}, {2057, L"en-GB"},
      {2070, L"pt-PT"}, {3082, L"es-ES"}, {3084, L"fr-CA"}};
  auto it = kNames.find(lcid);
  return it == kNames.end() ? L"en-US" : it->second;
}

std::wstring Hex8(unsigned v) {
  wchar_t buf[16];
  std::swprintf(buf, 16, L"%08X", v);
  return buf;
}

void WindowsVersion(const std::wstring& path, const nlohmann::json& os, const std::wstring& owner) {
  int major = os.value("major", 10), minor = os.value("minor", 0), build = os.value("build", 19045);
  // Windows 10 and later still answer 6.3 here, for old programs.
  std::wstring version = major >= 10 ? L"6.3" : std::to_wstring(major) + L"." + std::to_wstring(minor);
  Text(HKEY_LOCAL_MACHINE, path, L"ProductName", FromUtf8(os.value("display_name", std::string("Windows"))));
  Text(HKEY_LOCAL_MACHINE, path, L"CurrentVersion", version);
  Text(HKEY_LOCAL_MACHINE, path, L"CurrentBuild", std::to_wstring(build));
  Text(HKEY_LOCAL_MACHINE, path, L"CurrentBuildNumber", std::to_wstring(build));
  if (major >= 10) {
    Dword(HKEY_LOCAL_MACHINE, path, L"CurrentMajorVersionNumber", static_cast<DWORD>(major));
    Dword(HKEY_LOCAL_MACHINE, path, L"CurrentMinorVersionNumber", static_cast<DWORD>(minor));
  }
  Text(HKEY_LOCAL_MACHINE, path, L"EditionID", FromUtf8(os.value("edition", std::string("Professional"))));
  Text(HKEY_LOCAL_MACHINE, path, L"InstallationType", os.value("product_type", 1) == 1 ? L"Client" : L"Server");
  std::string csd = os.value("csd_version", std::string());
  if (!csd.empty()) Text(HKEY_LOCAL_MACHINE, path, L"CSDVersion", FromUtf8(csd));
  Text(HKEY_LOCAL_MACHINE, path, L"SystemRoot", L"C:\\Windows");
  Text(HKEY_LOCAL_MACHINE, path, L"RegisteredOwner", owner);
}

}  // namespace

void FillNewRegistry() {
  nlohmann::json facts = MachineFacts();
  const nlohmann::json os = facts.value("os", nlohmann::json::object());
  bool is64 = IsWindows64();
  std::wstring sid = UserSid();
  std::wstring user = UserName();
  std::wstring profile = UserProfileDirectory();
  std::wstring computer = FromUtf8(facts.value("computer_name", std::string("DESKTOP")));
  unsigned userLcid = facts.value("/locale/user"_json_pointer, 1033u);

  Key(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System");
  Key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\CLSID");
  Key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\AppID");
  Key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\Interface");
  Key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\TypeLib");

  // Program folders, as each view reports them.
  const std::wstring cv = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
  const std::wstring nt = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  Text(HKEY_LOCAL_MACHINE, cv, L"ProgramFilesDir", L"C:\\Program Files");
  Text(HKEY_LOCAL_MACHINE, cv, L"CommonFilesDir", L"C:\\Program Files\\Common Files");
  Text(HKEY_LOCAL_MACHINE, cv, L"ProgramFilesPath", L"%ProgramFiles%", REG_EXPAND_SZ);
  Key(HKEY_LOCAL_MACHINE, cv + L"\\Uninstall");
  Key(HKEY_LOCAL_MACHINE, cv + L"\\Run");
  WindowsVersion(nt, os, user);
  if (is64) {
    const std::wstring wcv = L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion";
    for (const auto& path : {cv, wcv}) {
      Text(HKEY_LOCAL_MACHINE, path, L"ProgramFilesDir (x86)", L"C:\\Program Files (x86)");
      Text(HKEY_LOCAL_MACHINE, path, L"CommonFilesDir (x86)", L"C:\\Program Files (x86)\\Common Files");
      Text(HKEY_LOCAL_MACHINE, path, L"ProgramW6432Dir", L"C:\\Program Files");
      Text(HKEY_LOCAL_MACHINE, path, L"CommonW6432Dir", L"C:\\Program Files\\Common Files");
    }
    Text(HKEY_LOCAL_MACHINE, wcv, L"ProgramFilesDir", L"C:\\Program Files (x86)");
    Text(HKEY_LOCAL_MACHINE, wcv, L"CommonFilesDir", L"C:\\Program Files (x86)\\Common Files");
    Text(HKEY_LOCAL_MACHINE, wcv, L"ProgramFilesPath", L"%ProgramFiles%", REG_EXPAND_SZ);
    Key(HKEY_LOCAL_MACHINE, wcv + L"\\Uninstall");
    Key(HKEY_LOCAL_MACHINE, wcv + L"\\Run");
    WindowsVersion(L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion", os, user);
    Key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\Wow6432Node\\CLSID");
    Key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\Wow6432Node\\Interface");
  }

  Key(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services");
  // Windows Installer's service, started on demand (msiexec.exe /V runs it).
  const std::wstring msiserver = L"SYSTEM\\CurrentControlSet\\Services\\msiserver";
  Text(HKEY_LOCAL_MACHINE, msiserver, L"ImagePath", L"%systemroot%\\system32\\msiexec.exe /V", REG_EXPAND_SZ);
  Text(HKEY_LOCAL_MACHINE, msiserver, L"DisplayName", L"Windows Installer");
  Text(HKEY_LOCAL_MACHINE, msiserver, L"ObjectName", L"LocalSystem");
  Dword(HKEY_LOCAL_MACHINE, msiserver, L"Type", 0x10);  // its own process
  Dword(HKEY_LOCAL_MACHINE, msiserver, L"Start", 3);    // on demand
  Dword(HKEY_LOCAL_MACHINE, msiserver, L"ErrorControl", 1);
  Text(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", L"ComputerName",
       computer);
  const std::wstring env = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
  Text(HKEY_LOCAL_MACHINE, env, L"ComSpec", L"%SystemRoot%\\system32\\cmd.exe", REG_EXPAND_SZ);
  Text(HKEY_LOCAL_MACHINE, env, L"OS", L"Windows_NT");
  Text(HKEY_LOCAL_MACHINE, env, L"Path",
       L"%SystemRoot%\\system32;%SystemRoot%;%SystemRoot%\\System32\\Wbem", REG_EXPAND_SZ);
  Text(HKEY_LOCAL_MACHINE, env, L"PATHEXT", L".COM;.EXE;.BAT;.CMD;.VBS;.JS;.MSC");
  Text(HKEY_LOCAL_MACHINE, env, L"PROCESSOR_ARCHITECTURE", is64 ? L"AMD64" : L"x86");
  Text(HKEY_LOCAL_MACHINE, env, L"TEMP", L"%SystemRoot%\\TEMP", REG_EXPAND_SZ);
  Text(HKEY_LOCAL_MACHINE, env, L"TMP", L"%SystemRoot%\\TEMP", REG_EXPAND_SZ);
  Text(HKEY_LOCAL_MACHINE, env, L"windir", L"%SystemRoot%", REG_EXPAND_SZ);

  Text(HKEY_USERS, L".DEFAULT\\Control Panel\\International", L"LocaleName",
       LocaleName(facts.value("/locale/system"_json_pointer, 1033u)));

  // The user's own keys (HKEY_CURRENT_USER is HKEY_USERS\<sid>).
  const std::wstring hkcu = sid + L"\\";
  Key(HKEY_USERS, hkcu + L"Software\\Classes");
  Text(HKEY_USERS, hkcu + L"Environment", L"TEMP", L"%USERPROFILE%\\AppData\\Local\\Temp", REG_EXPAND_SZ);
  Text(HKEY_USERS, hkcu + L"Environment", L"TMP", L"%USERPROFILE%\\AppData\\Local\\Temp", REG_EXPAND_SZ);
  // The user's Internet settings: "internet_settings": {"proxy_enable", "proxy_server",
  // "proxy_override", "auto_config_url"} of machine.json, as the Internet Options dialog keeps them.
  const std::wstring internet = hkcu + L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  const nlohmann::json ie = facts.value("internet_settings", nlohmann::json::object());
  Dword(HKEY_USERS, internet, L"ProxyEnable", ie.value("proxy_enable", false) ? 1 : 0);
  for (const auto& [fact, name] : {std::pair<const char*, const wchar_t*>{"proxy_server", L"ProxyServer"},
                                   {"proxy_override", L"ProxyOverride"},
                                   {"auto_config_url", L"AutoConfigURL"}})
    if (ie.contains(fact) && ie[fact].is_string()) Text(HKEY_USERS, internet, name, FromUtf8(ie[fact].get<std::string>()));
  Key(HKEY_USERS, hkcu + L"Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  Text(HKEY_USERS, hkcu + L"Control Panel\\International", L"LocaleName", LocaleName(userLcid));
  Text(HKEY_USERS, hkcu + L"Control Panel\\International", L"Locale", Hex8(userLcid));
  const std::wstring volatileEnv = hkcu + L"Volatile Environment";
  Key(HKEY_USERS, volatileEnv, REG_OPTION_VOLATILE);
  Text(HKEY_USERS, volatileEnv, L"USERNAME", user, REG_SZ, REG_OPTION_VOLATILE);
  Text(HKEY_USERS, volatileEnv, L"USERPROFILE", profile, REG_SZ, REG_OPTION_VOLATILE);
  Text(HKEY_USERS, volatileEnv, L"HOMEDRIVE", L"C:", REG_SZ, REG_OPTION_VOLATILE);
  Text(HKEY_USERS, volatileEnv, L"HOMEPATH", profile.substr(2), REG_SZ, REG_OPTION_VOLATILE);
  Text(HKEY_USERS, volatileEnv, L"APPDATA", profile + L"\\AppData\\Roaming", REG_SZ, REG_OPTION_VOLATILE);
  Text(HKEY_USERS, volatileEnv, L"LOCALAPPDATA", profile + L"\\AppData\\Local", REG_SZ, REG_OPTION_VOLATILE);
  Text(HKEY_USERS, volatileEnv, L"USERDOMAIN", computer, REG_SZ, REG_OPTION_VOLATILE);
}

}  // namespace winsim::registry
