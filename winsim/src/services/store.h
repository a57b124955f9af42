// The state of the machine's services, one small JSON file each under <root>/.services,
// read and changed under one lock file so that every process sees the same manager.
#pragma once

#include "winsim/winsvc.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace winsim::detail {

struct ServiceState {
  SERVICE_STATUS_PROCESS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0, 0, 0};
  // status.dwProcessId is the service process while it lives
  unsigned long long pidStart = 0;  // start time of that process, against pid reuse
  bool connected = false;           // its dispatcher has found its service
  long long startedAt = 0;          // host seconds when the manager began the start
  unsigned long long controlSeq = 0;
  DWORD controlCode = 0;
  unsigned long long ackSeq = 0;
};

// Runs change on the current state of the named service under the lock and stores the result.
// A service whose process has ended without reporting reads as stopped.
ServiceState UpdateService(const std::wstring& name, const std::function<void(ServiceState&)>& change);
ServiceState ReadService(const std::wstring& name);
// The service whose process is pid, or "" when none.
std::wstring ServiceOfProcess(DWORD pid);

// The host's start time of a process (0 when it is gone or a zombie).
unsigned long long ProcessStartTime(DWORD pid);

}  // namespace winsim::detail
