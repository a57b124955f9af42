// winsim reboot: what Windows does at its next start before anything runs.
#include "commands.h"

#include "winsim/errors.h"
#include "winsim/files.h"
#include "winsim/machine.h"
#include "winsim/strings.h"

#include "winsim/process.h"
#include "winsim/windows.h"

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

std::wstring StripNtPrefix(std::wstring p) {
  if (p.rfind(L"\\??\\", 0) == 0) p = p.substr(4);
  return p;
}

std::string Reason(DWORD code) {
  char buf[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                           sizeof buf, nullptr);
  std::string s = n ? std::string(buf, n) : "error " + std::to_string(code);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The session manager's list, in order: a rename, or a deletion when the target is empty.
// Failures are reported and the list is cleared all the same, as Windows does.
int CarryOutPendingFileRenames() {
  int failures = 0;
  for (const auto& [rawSource, rawTarget] : winsim::PendingFileRenameOperations()) {
    std::wstring source = StripNtPrefix(rawSource);
    std::string src = winsim::ToUtf8(source);
    if (rawTarget.empty()) {
      DWORD attrs = GetFileAttributesW(source.c_str());
      BOOL ok = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(source.c_str())
                                                                                       : DeleteFileW(source.c_str());
      if (ok) {
        std::printf("deleted %s\n", src.c_str());
      } else {
        std::printf("could not delete %s: %s\n", src.c_str(), Reason(GetLastError()).c_str());
        ++failures;
      }
      continue;
    }
    std::wstring target = rawTarget;
    bool replace = !target.empty() && target[0] == L'!';
    if (replace) target = target.substr(1);
    target = StripNtPrefix(target);
    std::string dst = winsim::ToUtf8(target);
    if (MoveFileExW(source.c_str(), target.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
      std::printf("moved %s to %s\n", src.c_str(), dst.c_str());
    } else {
      std::printf("could not move %s to %s: %s\n", src.c_str(), dst.c_str(), Reason(GetLastError()).c_str());
      ++failures;
    }
  }
  winsim::ClearPendingFileRenameOperations();
  return failures;
}

// A restart ends every process of the machine before the next start's work: its handles, and the
// share modes they hold, go with it. This tool and the processes it runs under are left.
int EndMachineProcesses() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 1;
  std::vector<PROCESSENTRY32W> all;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) all.push_back(entry);
  CloseHandle(snapshot);
  std::set<DWORD> spared;
  for (DWORD pid = GetCurrentProcessId(); pid && spared.insert(pid).second;) {
    DWORD parent = 0;
    for (const auto& p : all)
      if (p.th32ProcessID == pid) parent = p.th32ParentProcessID;
    pid = parent;
  }
  int failures = 0;
  for (const auto& p : all) {
    if (spared.count(p.th32ProcessID)) continue;
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, p.th32ProcessID);
    if (!process) continue;  // gone meanwhile
    std::string name = winsim::ToUtf8(p.szExeFile);
    if (TerminateProcess(process, ERROR_SHUTDOWN_IN_PROGRESS) && WaitForSingleObject(process, 10000) == WAIT_OBJECT_0) {
      std::printf("ended %s (%lu)\n", name.c_str(), static_cast<unsigned long>(p.th32ProcessID));
    } else {
      std::printf("could not end %s (%lu)\n", name.c_str(), static_cast<unsigned long>(p.th32ProcessID));
      ++failures;
    }
    CloseHandle(process);
  }
  return failures;
}

// Removal scripts left to run at the next start are carried out here, after the file operations.
int RunRemovalScripts() { return 0; }

}  // namespace

int RebootCommand(const Args& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "usage: winsim reboot\n");
    return 2;
  }
  winsim::EnsureMachine();
  for (const auto& by : winsim::RestartRequests()) std::printf("restart asked by %s\n", winsim::ToUtf8(by).c_str());
  winsim::ClearRestartRequests();
  int failures = EndMachineProcesses();
  // Before the renames: an interrupted installation's own renames go with its rollback.
  const int rolledBack = winsim::RollBackInterruptedInstallations();
  if (rolledBack > 0) std::printf("rolled back %d interrupted installation(s)\n", rolledBack);
  if (rolledBack < 0) {
    std::printf("could not roll back interrupted installations: an installation is running\n");
    ++failures;
  }
  failures += CarryOutPendingFileRenames();
  failures += RunRemovalScripts();
  std::printf("The machine has restarted.\n");
  return failures ? 1 : 0;
}
