// winsim services: the services the machine declares and their states, as sc query shows them.
#include "commands.h"

#include "winsim/machine.h"
#include "winsim/strings.h"
#include "winsim/winsvc.h"

#include <cstdio>

namespace {

// A value that matches no case gives UNKNOWN rather than an error. The caller prints the number
// beside the name, so an unexpected state can still be read off.
const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
  }
  return "UNKNOWN";
}

// Same fallback as StateName: an unlisted start type reads UNKNOWN next to its number.
const char* StartName(DWORD start) {
  switch (start) {
    case SERVICE_BOOT_START: return "BOOT_START";
    case SERVICE_SYSTEM_START: return "SYSTEM_START";
    case SERVICE_AUTO_START: return "AUTO_START";
    case SERVICE_DEMAND_START: return "DEMAND_START";
    case SERVICE_DISABLED: return "DISABLED";
  }
  return "UNKNOWN";
}

}  // namespace

int ServicesCommand(const Args& args) {
  // Checked before EnsureMachine, so a mistyped call ends with 2 without reaching the machine.
  if (!args.empty()) {
    std::fprintf(stderr, "usage: winsim services\n");
    return 2;
  }
  winsim::EnsureMachine();
  // With no services the loop prints nothing and the command still returns 0.
  for (const auto& s : winsim::ListServices()) {
    std::printf("%s\n", winsim::ToUtf8(s.name).c_str());
    std::printf("  STATE      : %u %s\n", s.status.dwCurrentState, StateName(s.status.dwCurrentState));
    std::printf("  START_TYPE : %u %s\n", s.startType, StartName(s.startType));
    std::printf("  PID        : %u\n", s.status.dwProcessId);
    // These two are hexadecimal while the state, PID and exit code are decimal: a wait hint of
    // 2000 shows as 0x7d0.
    std::printf("  CHECKPOINT : 0x%x\n  WAIT_HINT  : 0x%x\n", s.status.dwCheckPoint, s.status.dwWaitHint);
    std::printf("  EXIT_CODE  : %u\n", s.status.dwWin32ExitCode);
    std::printf("  IMAGE_PATH : %s\n", winsim::ToUtf8(s.imagePath).c_str());
  }
  return 0;
}
