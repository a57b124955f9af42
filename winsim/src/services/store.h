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

// What a process that waits for the services' records sleeps on: a notification of the folder of
// records, so that a waiter is woken by a change instead of reading the records again and again.
// Made before the waiter's first look at a record, it misses no change after that look.
class RecordWatch {
 public:
  // The record of service name; "" for any record.
  explicit RecordWatch(const std::wstring& name = L"");
  ~RecordWatch();
  RecordWatch(const RecordWatch&) = delete;
  RecordWatch& operator=(const RecordWatch&) = delete;

  enum class Seen {
    Change,   // the record may have changed (or the host gives no notifications: look again)
    Gone,     // the record or the whole folder was removed: the machine is being taken down
    Timeout,  // nothing within the time given
  };
  // Waits up to ms (INFINITE: no bound) for a change of the record, its removal, or fd (a
  // process's pidfd; -1 for none) turning readable. Without notifications it sleeps pollMs.
  Seen Wait(DWORD ms, int fd = -1, DWORD pollMs = 10);

 private:
  std::string file_;  // the record's file name; "" for any
  int fd_ = -1;       // the notifications; -1 when the host gives none
};

// A descriptor that turns readable when the process ends (a pidfd); -1 when there is none.
int ProcessEndFd(DWORD pid);

}  // namespace winsim::detail
