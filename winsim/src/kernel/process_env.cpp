// The process's command line and its Windows environment, kept apart from the host's variables.
#include "internal/files.h"
#include "internal/host.h"
#include "kernel/process_internal.h"

#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/strings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <unistd.h>

namespace winsim::detail {

namespace {

StartInfo ReadStartInfo() {
  StartInfo info;
  const char* pid = std::getenv(kPidVar);
  if (pid && std::strtol(pid, nullptr, 10) == static_cast<long>(getpid())) {
    info.fromParent = true;
    if (const char* line = std::getenv(kCommandLineVar)) info.commandLine = FromUtf8(line);
    if (const char* env = std::getenv(kEnvironmentVar)) {
      info.hasEnvironment = true;
      info.environment = DecodeEnvironment(env);
    }
    if (const char* show = std::getenv(kShowVar)) {
      char* end = nullptr;
      unsigned long flags = std::strtoul(show, &end, 10);
      info.startFlags = static_cast<DWORD>(flags);
      if (end && *end == ':') info.showWindow = static_cast<WORD>(std::strtoul(end + 1, nullptr, 10));
    }
    if (const char* handles = std::getenv(kHandlesVar)) info.handles = handles;
  }
  for (const char* name : {kPidVar, kCommandLineVar, kEnvironmentVar, kShowVar, kHandlesVar}) unsetenv(name);
  return info;
}

// Windows quoting of one argument, so that CommandLineToArgvW gives it back.
std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// A process started from Linux has no Windows command line: make one from its arguments.
std::wstring CommandLineFromHost() {
  std::string all;
  ReadProcFile("/proc/self/cmdline", &all);
  std::wstring line;
  size_t start = 0;
  bool first = true;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (!first) line += L' ';
    line += QuoteArgument(FromUtf8(all.substr(start, end - start)));
    first = false;
    start = end + 1;
  }
  return line;
}

struct EnvState {
  std::mutex mutex;
  bool loaded = false;
  EnvList vars;  // sorted by folded name, as Windows keeps the block
};

EnvState& Env() {
  static EnvState* state = new EnvState;
  return *state;
}

bool NameLess(const std::wstring& a, const std::wstring& b) { return FoldCase(a) < FoldCase(b); }

EnvList::iterator FindVar(EnvList& vars, const std::wstring& name) {
  auto it = std::lower_bound(vars.begin(), vars.end(), name,
                             [](const auto& entry, const std::wstring& n) { return NameLess(entry.first, n); });
  if (it != vars.end() && EqualsNoCase(it->first, name)) return it;
  return vars.end();
}

void SetVar(EnvList& vars, const std::wstring& name, const std::wstring& value) {
  auto it = FindVar(vars, name);
  if (it != vars.end()) {
    it->second = value;
    return;
  }
  auto pos = std::lower_bound(vars.begin(), vars.end(), name,
                              [](const auto& entry, const std::wstring& n) { return NameLess(entry.first, n); });
  vars.insert(pos, {name, value});
}

EnvList Sorted(EnvList in) {
  EnvList out;
  for (auto& [name, value] : in) SetVar(out, name, value);
  return out;
}

// WOW64 gives a 32-bit image its own view of these, whatever the parent's bitness.
void ApplyBitness(EnvList& vars, bool onlyPresent) {
  bool is64 = IsWindows64();
  bool wow = IsWow64Image();
  auto set = [&](const std::wstring& name, const std::wstring& value) {
    if (!onlyPresent || FindVar(vars, name) != vars.end()) SetVar(vars, name, value);
  };
  auto drop = [&](const std::wstring& name) {
    auto it = FindVar(vars, name);
    if (it != vars.end()) vars.erase(it);
  };
  if (!is64) {
    set(L"PROCESSOR_ARCHITECTURE", L"x86");
    drop(L"PROCESSOR_ARCHITEW6432");
    set(L"ProgramFiles", L"C:\\Program Files");
    set(L"CommonProgramFiles", L"C:\\Program Files\\Common Files");
    return;
  }
  bool hasArch = !onlyPresent || FindVar(vars, L"PROCESSOR_ARCHITECTURE") != vars.end();
  set(L"PROCESSOR_ARCHITECTURE", wow ? L"x86" : L"AMD64");
  if (wow && hasArch)
    SetVar(vars, L"PROCESSOR_ARCHITEW6432", L"AMD64");
  else
    drop(L"PROCESSOR_ARCHITEW6432");
  set(L"ProgramFiles", wow ? L"C:\\Program Files (x86)" : L"C:\\Program Files");
  set(L"CommonProgramFiles", wow ? L"C:\\Program Files (x86)\\Common Files" : L"C:\\Program Files\\Common Files");
}

EnvList MachineEnvironment() {
  std::wstring user = UserName();
  std::wstring profile = UserProfileDirectory();
  std::wstring computer = FromUtf8(MachineFact("/computer_name", "DESKTOP-WINSIM").get<std::string>());
  std::wstring temp = profile + L"\\AppData\\Local\\Temp";
  bool is64 = IsWindows64();
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  EnvList vars = {
      {L"ALLUSERSPROFILE", L"C:\\ProgramData"},
      {L"APPDATA", profile + L"\\AppData\\Roaming"},
      {L"COMPUTERNAME", computer},
      {L"ComSpec", L"C:\\Windows\\system32\\cmd.exe"},
      {L"HOMEDRIVE", L"C:"},
      {L"HOMEPATH", profile.substr(2)},
      {L"LOCALAPPDATA", profile + L"\\AppData\\Local"},
      {L"LOGONSERVER", L"\\\\" + computer},
      {L"NUMBER_OF_PROCESSORS", std::to_wstring(cpus > 0 ? cpus : 1)},
      {L"OS", L"Windows_NT"},
      {L"Path", L"C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem;"
                L"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\"},
      {L"PATHEXT", L".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC"},
      {L"PROCESSOR_LEVEL", L"6"},
      {L"ProgramData", L"C:\\ProgramData"},
      {L"PUBLIC", L"C:\\Users\\Public"},
      {L"SESSIONNAME", L"Console"},
      {L"SystemDrive", L"C:"},
      {L"SystemRoot", L"C:\\Windows"},
      {L"TEMP", temp},
      {L"TMP", temp},
      {L"USERDOMAIN", computer},
      {L"USERNAME", user},
      {L"USERPROFILE", profile},
      {L"windir", L"C:\\Windows"},
  };
  if (is64) {
    vars.push_back({L"ProgramFiles(x86)", L"C:\\Program Files (x86)"});
    vars.push_back({L"ProgramW6432", L"C:\\Program Files"});
    vars.push_back({L"CommonProgramFiles(x86)", L"C:\\Program Files (x86)\\Common Files"});
    vars.push_back({L"CommonProgramW6432", L"C:\\Program Files\\Common Files"});
  }
  EnvList sorted = Sorted(vars);
  ApplyBitness(sorted, false);
  // A machine may declare more variables, or change these.
  nlohmann::json extra = MachineFact("/environment", nlohmann::json::object());
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it)
      if (it.value().is_string()) SetVar(sorted, FromUtf8(it.key()), FromUtf8(it.value().get<std::string>()));
  return sorted;
}

void EnsureLoaded(EnvState& s) {
  if (s.loaded) return;
  const StartInfo& start = ProcessStart();
  if (start.hasEnvironment) {
    s.vars = Sorted(start.environment);
    ApplyBitness(s.vars, true);
  } else {
    s.vars = MachineEnvironment();
  }
  s.loaded = true;
}

std::wstring ExpandWith(const EnvList& vars, const std::wstring& src) {
  std::wstring out;
  size_t i = 0;
  while (i < src.size()) {
    if (src[i] != L'%') {
      out += src[i++];
      continue;
    }
    size_t close = src.find(L'%', i + 1);
    if (close == std::wstring::npos) {
      out += src.substr(i);
      break;
    }
    std::wstring name = src.substr(i + 1, close - i - 1);
    std::wstring value;
    if (!name.empty() && FindEnv(vars, name, &value)) {
      out += value;
      i = close + 1;
    } else {
      out += src.substr(i, close - i);  // the closing '%' may open the next name
      i = close;
    }
  }
  return out;
}

}  // namespace

const StartInfo& ProcessStart() {
  static std::once_flag once;
  static StartInfo* info = nullptr;
  std::call_once(once, [] {
    info = new StartInfo(ReadStartInfo());
    AdoptInheritedFiles(info->handles);
    // The machine's environment is the process's own unless a parent handed one over.
    OnMachineReset([] {
      EnvState& s = Env();
      std::lock_guard<std::mutex> lock(s.mutex);
      if (!info->hasEnvironment) s.loaded = false;
    });
  });
  return *info;
}

EnvList EnvironmentSnapshot() {
  EnvState& s = Env();
  std::lock_guard<std::mutex> lock(s.mutex);
  EnsureLoaded(s);
  return s.vars;
}

std::string EncodeEnvironment(const EnvList& env) {
  std::string out;
  for (const auto& [name, value] : env) {
    if (!out.empty()) out += '\x1f';
    out += ToUtf8(name) + "=" + ToUtf8(value);
  }
  return out;
}

EnvList DecodeEnvironment(const std::string& text) {
  EnvList out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\x1f', start);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(start, end - start);
    size_t eq = entry.find('=', 1);  // names like "=C:" start with '='
    if (eq != std::string::npos) out.push_back({FromUtf8(entry.substr(0, eq)), FromUtf8(entry.substr(eq + 1))});
    start = end + 1;
  }
  return out;
}

EnvList ParseEnvironmentBlock(const void* block, bool unicode) {
  EnvList out;
  auto add = [&](const std::wstring& entry) {
    size_t eq = entry.find(L'=', 1);
    if (eq != std::wstring::npos) out.push_back({entry.substr(0, eq), entry.substr(eq + 1)});
  };
  if (unicode) {
    for (auto* p = static_cast<const wchar_t*>(block); *p; p += std::wcslen(p) + 1) add(p);
  } else {
    // ANSI block: code page 1252 is Latin-1 for the characters that matter here.
    for (auto* p = static_cast<const unsigned char*>(block); *p;) {
      std::wstring entry;
      while (*p) entry += static_cast<wchar_t>(*p++);
      ++p;
      add(entry);
    }
  }
  return out;
}

bool FindEnv(const EnvList& env, const std::wstring& name, std::wstring* value) {
  for (const auto& [n, v] : env)
    if (EqualsNoCase(n, name)) {
      if (value) *value = v;
      return true;
    }
  return false;
}

std::wstring LookupEnv(const EnvList& env, const std::wstring& name) {
  std::wstring value;
  FindEnv(env, name, &value);
  return value;
}

std::vector<std::wstring> SplitCommandLine(const std::wstring& line) {
  std::vector<std::wstring> args;
  size_t i = 0;
  const size_t n = line.size();
  auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  // The program name: up to the closing quote or the first blank, with no escapes.
  std::wstring first;
  if (i < n && line[i] == L'"') {
    ++i;
    while (i < n && line[i] != L'"') first += line[i++];
    if (i < n) ++i;
  } else {
    while (i < n && !blank(line[i])) first += line[i++];
  }
  args.push_back(first);
  for (;;) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    std::wstring arg;
    bool quoted = false;
    while (i < n) {
      wchar_t c = line[i];
      if (blank(c) && !quoted) break;
      if (c == L'\\') {
        size_t count = 0;
        while (i < n && line[i] == L'\\') {
          ++count;
          ++i;
        }
        if (i < n && line[i] == L'"') {
          arg.append(count / 2, L'\\');
          if (count % 2) {
            arg += L'"';
            ++i;
          }
        } else {
          arg.append(count, L'\\');
        }
        continue;
      }
      if (c == L'"') {
        if (quoted && i + 1 < n && line[i + 1] == L'"') {
          arg += L'"';  // "" inside quotes is a literal quote, and the quotes go on
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(arg);
  }
  return args;
}

}  // namespace winsim::detail

using namespace winsim;
using namespace winsim::detail;

LPWSTR GetCommandLineW() {
  static std::once_flag once;
  static std::wstring* line = nullptr;
  std::call_once(once, [] {
    const StartInfo& start = ProcessStart();
    line = new std::wstring(start.fromParent ? start.commandLine : CommandLineFromHost());
  });
  return line->data();
}

LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* numArgs) {
  if (!numArgs) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::wstring> args;
  if (!commandLine || !*commandLine)
    args.push_back(OwnImageWindowsPath());
  else
    args = SplitCommandLine(commandLine);
  // One block, freed by LocalFree: the pointers, then the strings.
  size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
  for (auto& a : args) bytes += (a.size() + 1) * sizeof(wchar_t);
  auto* block = static_cast<char*>(LocalAlloc(LPTR, bytes));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto** argv = reinterpret_cast<LPWSTR*>(block);
  auto* text = reinterpret_cast<wchar_t*>(block + (args.size() + 1) * sizeof(LPWSTR));
  for (size_t k = 0; k < args.size(); ++k) {
    argv[k] = text;
    std::wmemcpy(text, args[k].c_str(), args[k].size() + 1);
    text += args[k].size() + 1;
  }
  argv[args.size()] = nullptr;
  *numArgs = static_cast<int>(args.size());
  return argv;
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  if (!name || !*name) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  EnvState& s = Env();
  std::wstring value;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    EnsureLoaded(s);
    auto it = FindVar(s.vars, name);
    if (it == s.vars.end()) {
      SetLastError(ERROR_ENVVAR_NOT_FOUND);
      return 0;
    }
    value = it->second;
  }
  if (!buffer || size <= value.size()) return static_cast<DWORD>(value.size() + 1);
  std::wmemcpy(buffer, value.c_str(), value.size() + 1);
  if (value.empty()) SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(value.size());
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (!name || !*name || std::wcschr(name + 1, L'=')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  EnvState& s = Env();
  std::lock_guard<std::mutex> lock(s.mutex);
  EnsureLoaded(s);
  if (value) {
    SetVar(s.vars, name, value);
  } else {
    auto it = FindVar(s.vars, name);
    if (it != s.vars.end()) s.vars.erase(it);
  }
  return TRUE;
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  if (!source) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring out = ExpandWith(EnvironmentSnapshot(), source);
  DWORD needed = static_cast<DWORD>(out.size() + 1);
  if (destination && size >= needed) std::wmemcpy(destination, out.c_str(), needed);
  else if (destination && size > 0) destination[0] = L'\0';
  return needed;
}

LPWCH GetEnvironmentStringsW() {
  std::wstring block;
  for (auto& [name, value] : EnvironmentSnapshot()) block += name + L"=" + value + L'\0';
  if (block.empty()) block += L'\0';
  block += L'\0';
  auto* out = new wchar_t[block.size()];
  std::wmemcpy(out, block.data(), block.size());
  return out;
}

BOOL FreeEnvironmentStringsW(LPWCH block) {
  delete[] block;
  return TRUE;
}

namespace winsim {

std::wstring MachineEnvironmentBlock() {
  std::wstring block;
  for (auto& [name, value] : MachineEnvironment()) block += name + L"=" + value + L'\0';
  return block + L'\0';
}

}  // namespace winsim
