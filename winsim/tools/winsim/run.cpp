#include "commands.h"

#include "winsim/machine.h"
#include "winsim/strings.h"
#include "winsim/windows.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

namespace {

// Stopping `winsim run` ends what it runs, as closing a console ends its programs: the signal is
// passed on at once, and a program still there after a grace time is terminated.
volatile sig_atomic_t g_child = 0;
volatile sig_atomic_t g_stopSignal = 0;

void PassOn(int sig) {
  g_stopSignal = sig;
  if (g_child > 0) kill(static_cast<pid_t>(g_child), SIGTERM);
}

void CatchStops() {
  struct sigaction sa = {};
  sa.sa_handler = PassOn;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// The shell sees 8 bits of a status: a code whose low byte is 0 (256, 0x100000...) must not read as success.
int StatusOf(DWORD code) {
  if (code == 0) return 0;
  return (code & 0xFF) ? static_cast<int>(code & 0xFF) : 1;
}

}  // namespace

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
  CatchStops();
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    DWORD err = GetLastError();
    wchar_t text[512] = {0};
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, text, 512, nullptr);
    std::fprintf(stderr, "winsim run: %s (%u): %s", line.c_str(), err, winsim::ToUtf8(text).c_str());
    return 1;
  }
  g_child = static_cast<sig_atomic_t>(GetProcessId(pi.hProcess));
  if (g_stopSignal) PassOn(g_stopSignal);  // a stop that came while the program was starting
  auto stoppedAt = std::chrono::steady_clock::time_point();
  while (WaitForSingleObject(pi.hProcess, 100) == WAIT_TIMEOUT) {
    if (!g_stopSignal) continue;
    auto now = std::chrono::steady_clock::now();
    if (stoppedAt == std::chrono::steady_clock::time_point()) stoppedAt = now;
    if (now - stoppedAt > std::chrono::seconds(5)) TerminateProcess(pi.hProcess, 0xC000013Au);  // STATUS_CONTROL_C_EXIT
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (printCode) std::printf("%u\n", code);
  if (g_stopSignal) return 128 + g_stopSignal;
  return StatusOf(code);
}
