// msiexec.exe of the machine: the installer engine in a process of its own.
//   /i <package|product code>           install, or change an installed product
//   /x, /uninstall <package|code>       remove
//   /f[p|o|e|d|c|a|u|m|s|v] <package|code>  repair (REINSTALL=ALL with those letters)
//   /q[n|b|r|f][+|-], /quiet, /passive  the UI level (the machine has no installer dialogs)
//   /norestart, /promptrestart, /forcerestart
//   /l[letters][+][!][*] <file>, /log <file>   a log, letters as MsiEnableLog's modes
//   NAME=value ...                      properties
//   /V                                  the Windows Installer service (msiserver)
// The exit code is the engine's result; a switch it does not know gives 1639.
#include "winsim/entry.h"
#include "winsim/machine.h"
#include "winsim/msi.h"
#include "winsim/strings.h"
#include "winsim/windows.h"
#include "winsim/winsvc.h"

#include <cwctype>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::wstring Lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

bool IsGuid(const std::wstring& t) {
  if (t.size() != 38 || t.front() != L'{' || t.back() != L'}') return false;
  for (size_t i = 1; i < 37; ++i) {
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? t[i] != L'-' : !std::iswxdigit(t[i])) return false;
  }
  return true;
}

// A property word as the engine's command line has it: a value with blanks or quotes is quoted.
std::wstring PropertyWord(const std::wstring& word) {
  size_t eq = word.find(L'=');
  std::wstring value = word.substr(eq + 1);
  if (value.find_first_of(L" \t\"") == std::wstring::npos && !value.empty()) return word;
  std::wstring quoted = L"\"";
  for (wchar_t c : value) quoted += c == L'"' ? std::wstring(L"\"\"") : std::wstring(1, c);
  return word.substr(0, eq + 1) + quoted + L"\"";
}

// Log letters to MsiEnableLog's mode and attributes; false for a letter it does not know.
bool LogMode(const std::wstring& letters, DWORD* mode, DWORD* attributes) {
  *mode = 0;
  *attributes = 0;
  for (wchar_t c : letters) {
    switch (std::towlower(c)) {
      case L'm': *mode |= INSTALLLOGMODE_FATALEXIT; break;
      case L'e': *mode |= INSTALLLOGMODE_ERROR; break;
      case L'w': *mode |= INSTALLLOGMODE_WARNING; break;
      case L'u': *mode |= INSTALLLOGMODE_USER; break;
      case L'i': *mode |= INSTALLLOGMODE_INFO; break;
      case L'o': *mode |= INSTALLLOGMODE_OUTOFDISKSPACE; break;
      case L'a': *mode |= INSTALLLOGMODE_ACTIONSTART; break;
      case L'r': *mode |= INSTALLLOGMODE_ACTIONDATA; break;
      case L'p': *mode |= INSTALLLOGMODE_PROPERTYDUMP; break;
      case L'c': *mode |= INSTALLLOGMODE_COMMONDATA; break;
      case L'v': *mode |= INSTALLLOGMODE_VERBOSE; break;
      case L'x': *mode |= INSTALLLOGMODE_EXTRADEBUG; break;
      case L'*': *mode |= 0x0F9F; break;
      case L'+': *attributes |= INSTALLLOGATTRIBUTES_APPEND; break;
      case L'!': *attributes |= INSTALLLOGATTRIBUTES_FLUSHEACHLINE; break;
      default: return false;
    }
  }
  if (*mode == 0) *mode = INSTALLLOGMODE_INFO | INSTALLLOGMODE_WARNING | INSTALLLOGMODE_ERROR |
                          INSTALLLOGMODE_ACTIONSTART | INSTALLLOGMODE_ACTIONDATA | INSTALLLOGMODE_FATALEXIT |
                          INSTALLLOGMODE_OUTOFDISKSPACE;
  return true;
}

// msiexec.exe /V: the Windows Installer service. Installations run in the processes that ask for
// them here, so the service only answers the manager: it runs until it is stopped, or until it has
// been idle for ten minutes (as Windows' own does), or until its machine is gone. It sleeps while
// it waits: the dispatcher ends the process as soon as the machine's records go, and a machine
// moved away is noticed at the next minute.
SERVICE_STATUS_HANDLE g_service = 0;
HANDLE g_stop = nullptr;

void Report(DWORD state) {
  SERVICE_STATUS s = {};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  SetServiceStatus(g_service, &s);
}

DWORD WINAPI ServiceControl(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    Report(SERVICE_STOP_PENDING);
    SetEvent(g_stop);
  }
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPWSTR* argv) {
  g_service = RegisterServiceCtrlHandlerExW(argv[0], ServiceControl, nullptr);
  if (!g_service) return;
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Report(SERVICE_RUNNING);
  const std::string machine = winsim::MachineRoot() + "/machine.json";
  for (int idleMinutes = 0; idleMinutes < 10; ++idleMinutes) {
    if (WaitForSingleObject(g_stop, 60000) == WAIT_OBJECT_0) break;
    if (!std::ifstream(machine)) ExitProcess(0);  // nothing left to report to
  }
  Report(SERVICE_STOPPED);
}

int RunService() {
  wchar_t name[] = L"msiserver";
  SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(GetLastError());
}

}  // namespace

int wmain(int, wchar_t**) {
  winsim::EnsureMachine();
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  LocalFree(argv);
  if (args.size() == 1 && Lower(args[0]) == L"/v") return RunService();

  enum class Op { None, Install, Remove, Repair } op = Op::None;
  std::wstring target, repairLetters, properties;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::wstring& a = args[i];
    if (a.empty()) continue;
    if (a[0] != L'/' && a[0] != L'-') {
      if (a.find(L'=') == std::wstring::npos || a[0] == L'=') return ERROR_INVALID_COMMAND_LINE;
      properties += (properties.empty() ? L"" : L" ") + PropertyWord(a);
      continue;
    }
    const std::wstring s = Lower(a.substr(1));
    auto operand = [&](std::wstring* out) {
      if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1][0] == L'/') return false;
      *out = args[++i];
      return true;
    };
    auto setOp = [&](Op o) {
      if (op != Op::None) return false;
      op = o;
      return operand(&target);
    };
    if (s == L"i" || s == L"package") {
      if (!setOp(Op::Install)) return ERROR_INVALID_COMMAND_LINE;
    } else if (s == L"x" || s == L"uninstall") {
      if (!setOp(Op::Remove)) return ERROR_INVALID_COMMAND_LINE;
    } else if (s[0] == L'f' && s.find_first_not_of(L"poedcaumsv", 1) == std::wstring::npos) {
      repairLetters = s.size() > 1 ? s.substr(1) : L"pecms";
      if (!setOp(Op::Repair)) return ERROR_INVALID_COMMAND_LINE;
    } else if (s == L"quiet" || s == L"passive" || s == L"norestart" || s == L"promptrestart" ||
               s == L"forcerestart" || (s[0] == L'q' && s.find_first_not_of(L"nbrf+-", 1) == std::wstring::npos)) {
      MsiSetInternalUI(s == L"passive" ? INSTALLUILEVEL_BASIC : INSTALLUILEVEL_NONE, nullptr);
    } else if (s[0] == L'l' || s == L"log") {
      std::wstring file;
      if (!operand(&file)) return ERROR_INVALID_COMMAND_LINE;
      DWORD mode = 0, attributes = 0;
      if (!LogMode(s == L"log" ? L"*" : s.substr(1), &mode, &attributes)) return ERROR_INVALID_COMMAND_LINE;
      if (MsiEnableLogW(mode, file.c_str(), attributes) != ERROR_SUCCESS) return ERROR_INSTALL_LOG_FAILURE;
    } else {
      return ERROR_INVALID_COMMAND_LINE;
    }
  }
  if (op == Op::None) return ERROR_INVALID_COMMAND_LINE;

  std::wstring line = properties;
  if (op == Op::Remove) line += L" REMOVE=ALL";
  if (op == Op::Repair) line += L" REINSTALL=ALL REINSTALLMODE=" + repairLetters;
  if (IsGuid(target)) {
    // An installed product: its cached package does the work.
    return static_cast<int>(MsiConfigureProductExW(target.c_str(), 0, INSTALLSTATE_DEFAULT, line.c_str()));
  }
  return static_cast<int>(MsiInstallProductW(target.c_str(), line.c_str()));
}

WINSIM_WMAIN_ENTRY(64)
