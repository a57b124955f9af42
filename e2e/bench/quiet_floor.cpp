// The floor of the "/quiet" figure, started in the machine exactly as the installer is: it runs
// the command lines it is given (curl of a package, msiexec of it, ...) one after the other, each
// to its end, and returns the first exit code that is not 0.
//
//   quiet_floor.exe "<command line>" ...
#include <winsim/entry.h>
#include <winsim/windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    std::wstring line = argv[i];
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      return static_cast<int>(GetLastError());
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (code != 0) return static_cast<int>(code);
  }
  return 0;
}

WINSIM_WMAIN_ENTRY(32)
