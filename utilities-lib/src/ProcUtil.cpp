#include "ProcUtil.h"

#include "Log.h"
#include "PathHelpers.h"
#include "MachineIdentifiers.h"

#include <winsim/windows.h>

#include <boost/algorithm/string/trim.hpp>
#include <boost/format.hpp>

#include <atomic>

namespace ProcUtil {

namespace {

const char* const kBlanks = " \t\r\n";

std::wstring LowerAscii(const std::wstring& s) {
  std::wstring out = s;
  for (auto& c : out)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return out;
}

bool NameMatch(const std::wstring& a, const std::wstring& b) { return LowerAscii(a) == LowerAscii(b); }

// A process whose image path cannot be read counts as lying in the folder.
bool InFolder(DWORD pid, const wchar_t* folderName) {
  if (!folderName) return true;
  std::wstring path = GetProcessPath(pid);
  if (path.empty()) return true;
  std::wstring text = (boost::wformat(L"\\%1%\\") % folderName).str();
  return path.find(text) != std::wstring::npos;
}

// The entries of a process snapshot; false when none could be taken.
template <class Visit>
bool ForEachProcess(Visit visit) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry))
    if (!visit(entry)) break;
  CloseHandle(snapshot);
  return true;
}

// Ends the process with exit code 0 and gives it a moment to go; true when it was ended.
bool Terminate(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  BOOL ended = TerminateProcess(process, 0);
  Sleep(500);
  if (process) CloseHandle(process);
  return ended != FALSE;
}

BOOL StartProcess(std::wstring& commandLine, DWORD flags, bool inherit, PROCESS_INFORMATION& pi) {
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  return CreateProcessW(nullptr, commandLine.empty() ? nullptr : &commandLine[0], nullptr, nullptr,
                        inherit ? TRUE : FALSE, flags, nullptr, nullptr, &si, &pi);
}

}  // namespace

bool GetWin32ErrorText(DWORD code, std::string& text) {
  LPSTR buffer = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPSTR>(&buffer),
                           0, nullptr);
  if (n == 0 || !buffer) return false;
  std::string copy(buffer, n);
  LocalFree(buffer);
  text = boost::algorithm::trim_copy_if(copy, boost::algorithm::is_any_of(kBlanks));
  return true;
}

bool GetSystemMessageW(DWORD code, std::wstring& text, DWORD languageId) {
  LPWSTR buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, languageId, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  if (n == 0 || !buffer) return false;
  std::wstring copy(buffer, n);
  LocalFree(buffer);
  text = boost::algorithm::trim_copy_if(copy, boost::algorithm::is_any_of(L" \t\r\n"));
  return true;
}

std::wstring GetWin32ErrorTextW(DWORD code, DWORD languageId) {
  std::wstring text = std::to_wstring(code);
  if (code != 0) GetSystemMessageW(code, text, languageId);
  return text;
}

namespace {
std::atomic<bool> is64Known{false};
std::atomic<bool> is64Answer{false};
}  // namespace

bool Is64BitWindows() {
  std::atomic<bool>& known = is64Known;
  std::atomic<bool>& answer = is64Answer;
  if (!known) {
    BOOL wow64 = FALSE;
    answer = IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
    known = true;
  }
  return answer;
}

void ForgetIs64BitWindows() { is64Known = false; }

std::wstring GetProcessPath(DWORD processId) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
  if (!process) return std::wstring();
  const std::wstring name = WinCommon::PathHelpers::ReadWholeName(
      [process](wchar_t* buffer, DWORD size) { return GetModuleFileNameExW(process, nullptr, buffer, size); });
  CloseHandle(process);
  return name;
}

std::wstring GetProcessCommandLine(DWORD processId) {
  WmiConnection connection;
  if (!connection.IsUsable()) return std::wstring();
  VARIANT value = WmiQueryProperty(connection.GetServices(),
                                   "SELECT CommandLine FROM Win32_Process WHERE ProcessId = '" +
                                       std::to_string(processId) + "'",
                                   L"CommandLine");
  std::wstring line;
  if (value.vt == VT_BSTR && value.bstrVal) line.assign(value.bstrVal, SysStringLen(value.bstrVal));
  VariantClear(&value);
  return line;
}

void GetProcessCommandLines(const std::wstring& exeName, std::map<DWORD, std::wstring>& commandLines,
                            const wchar_t* folderName) {
  ForEachProcess([&](const PROCESSENTRY32W& e) {
    if (exeName == e.szExeFile && InFolder(e.th32ProcessID, folderName))
      commandLines[e.th32ProcessID] = GetProcessCommandLine(e.th32ProcessID);
    return true;
  });
}

std::set<DWORD> FindProcessIds(const std::wstring& exeName) {
  std::set<DWORD> ids;
  if (exeName.empty()) return ids;
  ForEachProcess([&](const PROCESSENTRY32W& e) {
    if (NameMatch(exeName, e.szExeFile)) ids.insert(e.th32ProcessID);
    return true;
  });
  return ids;
}

bool IsModuleLoaded(DWORD processId, const std::list<std::wstring>& moduleNames, const std::wstring& folderText,
                    DWORD* errorCode) {
  HANDLE snapshot = INVALID_HANDLE_VALUE;
  DWORD lastError = 0;
  // ERROR_BAD_LENGTH means the module list changed while it was read: worth another try, but a
  // bounded number of them, so that a process that keeps loading cannot hold us for ever.
  const int kAttempts = 10, kBadLengthAttempts = 100;
  for (int attempts = 0, badLength = 0; attempts < kAttempts && badLength < kBadLengthAttempts;) {
    snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, processId);
    if (snapshot != INVALID_HANDLE_VALUE) break;
    lastError = GetLastError();
    if (lastError == ERROR_BAD_LENGTH) {
      ++badLength;
      continue;
    }
    ++attempts;
    if (lastError == ERROR_PARTIAL_COPY) Sleep(200);
  }
  if (snapshot == INVALID_HANDLE_VALUE) {
    if (lastError == ERROR_PARTIAL_COPY && errorCode) *errorCode = ERROR_PARTIAL_COPY;
    return false;
  }
  bool found = false;
  MODULEENTRY32W module;
  module.dwSize = sizeof module;
  for (BOOL ok = Module32FirstW(snapshot, &module); ok && !found; ok = Module32NextW(snapshot, &module)) {
    for (const auto& name : moduleNames) {
      if (name != module.szModule) continue;
      if (folderText.empty() || std::wstring(module.szExePath).find(folderText) != std::wstring::npos) {
        found = true;
        break;
      }
    }
  }
  CloseHandle(snapshot);
  return found;
}

bool IsProcessRunning(const std::wstring& exeName, const std::list<std::wstring>& moduleNames, const wchar_t* folderName,
                      bool checkModules) {
  bool running = false;
  ForEachProcess([&](const PROCESSENTRY32W& e) {
    if (!NameMatch(exeName, e.szExeFile)) return true;
    if (!folderName) {
      running = true;
    } else if (checkModules) {
      DWORD error = 0;
      std::wstring folderText = (boost::wformat(L"\\%1%\\") % folderName).str();
      // A 64-bit host whose modules this 32-bit process cannot list is taken to have them.
      running = IsModuleLoaded(e.th32ProcessID, moduleNames, folderText, &error) || error == ERROR_PARTIAL_COPY;
    } else {
      running = InFolder(e.th32ProcessID, folderName);
    }
    return !running;
  });
  return running;
}

bool FindOrTerminateProcess(const std::wstring& exeName, bool checkOnly, const wchar_t* folderName) {
  bool found = false;
  bool any = false;
  bool taken = ForEachProcess([&](const PROCESSENTRY32W& e) {
    any = true;
    if (!NameMatch(exeName, e.szExeFile)) return true;
    if (checkOnly) {
      found = InFolder(e.th32ProcessID, folderName);
      return !found;
    }
    if (InFolder(e.th32ProcessID, folderName)) Terminate(e.th32ProcessID);
    return true;
  });
  if (!taken || !any) return false;
  return checkOnly ? found : true;
}

bool TerminateProcessById(DWORD processId) {
  bool ended = false;
  ForEachProcess([&](const PROCESSENTRY32W& e) {
    if (e.th32ProcessID != processId) return true;
    // Found but not ended (no right to end it) is a failure, not a success.
    ended = Terminate(processId);
    return false;
  });
  return ended;
}

void StartExplorerIfNotRunning() {
  typedef BOOL(WINAPI * DisableFunction)(PVOID*);
  typedef BOOL(WINAPI * RevertFunction)(PVOID);
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (!kernel32) return;
  auto disable = reinterpret_cast<DisableFunction>(GetProcAddress(kernel32, "Wow64DisableWow64FsRedirection"));
  auto revert = reinterpret_cast<RevertFunction>(GetProcAddress(kernel32, "Wow64RevertWow64FsRedirection"));
  if (!disable) return;
  if (FindOrTerminateProcess(L"explorer.exe", true, nullptr)) return;
  PVOID old = nullptr;
  BOOL off = disable(&old);
  CreateProcessNoWait(L"explorer.exe", 0, false);
  if (off && revert) revert(old);
}

}  // namespace ProcUtil

namespace {

// Starts the program and writes the record of its start under the caller's name.
BOOL StartLogged(std::wstring& commandLine, DWORD creationFlags, bool inheritHandles, PROCESS_INFORMATION& pi,
                 const char* caller) {
  const std::wstring shown = commandLine;
  BOOL created = ProcUtil::StartProcess(commandLine, creationFlags, inheritHandles, pi);
  if (created) {
    LOG_RECORD_F(Log::Level::Debug, L"util", caller) << "Created process PID:" << pi.dwProcessId << " " << shown;
  } else {
    DWORD code = GetLastError();
    LOG_RECORD_F(Log::Level::Error, L"util", caller) << "Failed to create process " << shown << ". Error:" << code
                                                     << " " << ProcUtil::GetWin32ErrorTextW(code, 1033);
  }
  if (pi.hThread) CloseHandle(pi.hThread);
  pi.hThread = nullptr;
  return created;
}

}  // namespace

BOOL CreateProcessWait(std::wstring commandLine, DWORD creationFlags, DWORD timeoutMs, bool inheritHandles,
                       DWORD* exitCode) {
  PROCESS_INFORMATION pi = {};
  BOOL created = StartLogged(commandLine, creationFlags, inheritHandles, pi, "CreateProcessWait");
  if (pi.hProcess) {
    WaitForSingleObject(pi.hProcess, timeoutMs);
    if (exitCode) GetExitCodeProcess(pi.hProcess, exitCode);
    CloseHandle(pi.hProcess);
  }
  return created;
}

HANDLE CreateProcessToWaitFor(std::wstring commandLine, DWORD creationFlags, bool inheritHandles) {
  PROCESS_INFORMATION pi = {};
  StartLogged(commandLine, creationFlags, inheritHandles, pi, "CreateProcessWait");
  return pi.hProcess;
}

BOOL CreateProcessNoWait(std::wstring commandLine, DWORD creationFlags, bool inheritHandles) {
  PROCESS_INFORMATION pi = {};
  BOOL created = StartLogged(commandLine, creationFlags, inheritHandles, pi, "CreateProcessNoWait");
  if (pi.hProcess) CloseHandle(pi.hProcess);
  return created;
}
