#include "Service.h"

#include <winsim/timefn.h>

#include <algorithm>

namespace WindowsSystemWrapers {

namespace {

bool Query(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                              &needed) != FALSE;
}

void QueryOrThrow(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
  if (!Query(service, status)) throw QueryServiceStatusError();
}

// A tenth of the wait hint, within one and ten seconds.
DWORD WaitInterval(const SERVICE_STATUS_PROCESS& status) {
  return std::min<DWORD>(std::max<DWORD>(status.dwWaitHint / 10, 1000), 10000);
}

// The pause before the next look at a pending service. Most services leave the state within
// milliseconds: the first looks come soon and thin out, doubling, to the documented interval.
void PauseBeforeLook(const SERVICE_STATUS_PROCESS& status, DWORD& pause) {
  const DWORD interval = WaitInterval(status);
  pause = std::min(pause, interval);
  Sleep(pause);
  pause = std::min(pause * 2, interval);
}

constexpr DWORD kFirstPauseMs = 10;

// Polls while the service stays in the pending state and its checkpoint keeps advancing
// within its wait hint. A failed query ends the wait, or throws when throwOnQuery is set.
void WaitWhile(SC_HANDLE service, SERVICE_STATUS_PROCESS& status, DWORD pending, bool throwOnQuery) {
  DWORD start = GetTickCount();
  DWORD checkpoint = status.dwCheckPoint;
  DWORD pause = kFirstPauseMs;
  while (status.dwCurrentState == pending) {
    PauseBeforeLook(status, pause);
    if (!Query(service, status)) {
      if (throwOnQuery) throw QueryServiceStatusError();
      return;
    }
    if (status.dwCheckPoint > checkpoint) {
      start = GetTickCount();
      checkpoint = status.dwCheckPoint;
    } else if (GetTickCount() - start > status.dwWaitHint) {
      return;
    }
  }
}

void MakeAutomatic(SC_HANDLE service) {
  if (!ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr))
    throw ChangeServiceConfigFail();
}

}  // namespace

Service::Service(std::wstring serviceName) : serviceName_(std::move(serviceName)) {}

Service::~Service() = default;

SC_HANDLE Service::Manager() {
  if (manager_.empty()) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) throw OpenSCManagerError();
    manager_ = Common::AutoHandle(scm, &CloseServiceHandle);
  }
  return manager_.get<SC_HANDLE>();
}

Common::AutoHandle Service::OpenService(DWORD access) {
  SC_HANDLE scm = Manager();
  SC_HANDLE service = OpenServiceW(scm, serviceName_.c_str(), access);
  if (!service) throw OpenServiceError();
  return Common::AutoHandle(service, &CloseServiceHandle);
}

bool Service::IsRunning() {
  Common::AutoHandle service = OpenService(SERVICE_QUERY_STATUS);
  SERVICE_STATUS_PROCESS status = {};
  QueryOrThrow(service.get<SC_HANDLE>(), status);
  return status.dwCurrentState == SERVICE_RUNNING;
}

bool Service::Stop() {
  Common::AutoHandle holder = OpenService(SERVICE_ALL_ACCESS);
  SC_HANDLE service = holder.get<SC_HANDLE>();
  SERVICE_STATUS_PROCESS status = {};
  QueryOrThrow(service, status);
  if (status.dwCurrentState == SERVICE_STOPPED) return true;
  // A service already stopping is waited for like one we stopped: callers go on to replace its files.
  if (status.dwCurrentState != SERVICE_STOP_PENDING) {
    MakeAutomatic(service);
    SERVICE_STATUS plain = {};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &plain)) throw QueryServiceStatusError();
    Sleep(500);
    QueryOrThrow(service, status);
  }
  WaitWhile(service, status, SERVICE_STOP_PENDING, false);
  if (status.dwCurrentState == SERVICE_STOPPED) return true;
  throw ServiceCantStop();
}

bool Service::Start() {
  Common::AutoHandle holder = OpenService(SERVICE_ALL_ACCESS);
  SC_HANDLE service = holder.get<SC_HANDLE>();
  SERVICE_STATUS_PROCESS status = {};
  QueryOrThrow(service, status);
  if (status.dwCurrentState != SERVICE_STOPPED && status.dwCurrentState != SERVICE_STOP_PENDING) return true;
  MakeAutomatic(service);

  DWORD start = GetTickCount();
  DWORD checkpoint = status.dwCheckPoint;
  DWORD pause = kFirstPauseMs;
  while (status.dwCurrentState == SERVICE_STOP_PENDING) {
    PauseBeforeLook(status, pause);
    QueryOrThrow(service, status);
    if (status.dwCheckPoint > checkpoint) {
      start = GetTickCount();
      checkpoint = status.dwCheckPoint;
    } else if (GetTickCount() - start > status.dwWaitHint) {
      throw TimeoutWaitingForServiceToStop();
    }
  }

  if (!StartServiceW(service, 0, nullptr)) throw StartServiceFail();
  QueryOrThrow(service, status);
  WaitWhile(service, status, SERVICE_START_PENDING, false);
  if (status.dwCurrentState == SERVICE_RUNNING) return true;
  throw ServiceCantStart();
}

}  // namespace WindowsSystemWrapers
