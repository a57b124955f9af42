#include "commands.h"

#include "winsim/machine.h"
#include "winsim/strings.h"
#include "winsim/windows.h"

#include <cstdio>
#include <string>

// winsim run [--code] "<command line>": starts a Windows command line in the machine and waits.
int RunCommand(const Args& args) {
  bool printCode = false;
  std::string line;
  for (const auto& a : args) {
    if (line.empty() && a == "--code") {
      printCode = true;
      continue;
    }
    if (!line.empty()) line += ' ';
    line += a;
  }
  if (line.empty()) {
    std::fprintf(stderr, "usage: winsim run [--code] \"<command line>\"\n");
    return 2;
  }
  winsim::EnsureMachine();
  std::wstring commandLine = winsim::FromUtf8(line);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    DWORD err = GetLastError();
    wchar_t text[512] = {0};
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, text, 512, nullptr);
    std::fprintf(stderr, "winsim run: %s (%u): %s", line.c_str(), err, winsim::ToUtf8(text).c_str());
    return 1;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (printCode) std::printf("%u\n", code);
  return static_cast<int>(code & 0xFF);
}
