// The service process's side: the dispatcher finds the service the manager started this
// process for, runs its main function and hands it the controls the manager queues.
#include "services/store.h"

#include "winsim/errors.h"
#include "winsim/process.h"
#include "winsim/strings.h"
#include "winsim/timefn.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct Registration {
  std::wstring name;
  LPHANDLER_FUNCTION_EX handlerEx = nullptr;
  LPHANDLER_FUNCTION handler = nullptr;
  LPVOID context = nullptr;
};

std::mutex g_mutex;
// Kept through the exit, never destroyed: a thread still at work while the program's destructors
// run keeps reaching the system's state, as it does on Windows until the process is torn down.
std::wstring& g_service = *new std::wstring;  // the service of this process, once the dispatcher found it
Registration& g_registration = *new Registration;
bool g_registered = false;
bool g_reportedStopped = false;  // the service of this process reported SERVICE_STOPPED

const SERVICE_STATUS_HANDLE kStatusHandle = 1;

DWORD Deliver(DWORD control) {
  Registration r;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_registered) return ERROR_CALL_NOT_IMPLEMENTED;
    r = g_registration;
  }
  if (r.handlerEx) return r.handlerEx(control, 0, nullptr, r.context);
  if (r.handler) r.handler(control);
  return NO_ERROR;
}

}  // namespace

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable) {
  if (!serviceTable || !serviceTable[0].lpServiceName || !serviceTable[0].lpServiceProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The manager notes the process id just after it started the process: give it a moment.
  const DWORD pid = static_cast<DWORD>(getpid());
  std::wstring service;
  {
    winsim::detail::RecordWatch anyRecord;
    const DWORD begin = GetTickCount();
    while ((service = winsim::detail::ServiceOfProcess(pid)).empty()) {
      const DWORD waited = GetTickCount() - begin;
      if (waited > 2000) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
      }
      anyRecord.Wait(2001 - waited);
    }
  }
  // An own-process service runs the table's first entry whatever its name.
  const SERVICE_TABLE_ENTRYW& entry = serviceTable[0];
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_service = service;
  }
  winsim::detail::UpdateService(service, [](winsim::detail::ServiceState& s) { s.connected = true; });

  // The main thread may outlive this call (it is detached below), so it owns what it uses.
  struct MainRun {
    std::wstring argv0;
    LPSERVICE_MAIN_FUNCTIONW proc;
    std::atomic<bool> done{false};
  };
  auto run = std::make_shared<MainRun>();
  run->argv0 = entry.lpServiceName;
  run->proc = entry.lpServiceProc;
  std::thread main([run] {
    LPWSTR argv[] = {run->argv0.data(), nullptr};
    run->proc(1, argv);
    run->done = true;
  });
  // The process sleeps until its record changes: a service that runs for long costs nothing
  // while nobody controls it.
  winsim::detail::RecordWatch record(service);
  for (;;) {
    winsim::detail::ServiceState s = winsim::detail::ReadService(service);
    if (s.status.dwCurrentState == SERVICE_STOPPED || s.status.dwProcessId != pid) break;
    if (s.controlSeq > s.ackSeq) {
      Deliver(s.controlCode);
      unsigned long long seq = s.controlSeq;
      winsim::detail::UpdateService(service, [&](winsim::detail::ServiceState& t) { t.ackSeq = seq; });
      continue;
    }
    // A record that went is read no more: reading makes its folder again, in a machine that is
    // being removed.
    if (record.Wait(INFINITE) == winsim::detail::RecordWatch::Seen::Gone) break;
  }
  {
    // The record went without the service reporting stopped: the machine was taken down. Nobody
    // can stop the service now, and returning would run the process's exit-time destructors
    // under its running main function. The process ends here, as a shutdown ends it.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_reportedStopped) ExitProcess(ERROR_PROCESS_ABORTED);
  }
  // The main function may still be tidying up after it reported stopped.
  if (run->done) main.join();
  else main.detach();
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_service.empty() || !serviceName) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return 0;
  }
  g_registration = {g_service, handler, nullptr, context};
  g_registered = true;
  SetLastError(ERROR_SUCCESS);
  return kStatusHandle;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handler) {
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(serviceName, nullptr, nullptr);
  if (h) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_registration.handler = handler;
  }
  return h;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status) {
  std::wstring service;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    service = g_registered && statusHandle == kStatusHandle ? g_service : L"";
  }
  if (service.empty()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!status || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  {
    // Known before the record says so: the dispatcher that reads it then returns.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_reportedStopped = status->dwCurrentState == SERVICE_STOPPED;
  }
  winsim::detail::UpdateService(service, [&](winsim::detail::ServiceState& s) {
    DWORD pid = s.status.dwProcessId;
    s.status.dwServiceType = status->dwServiceType;
    s.status.dwCurrentState = status->dwCurrentState;
    // Pending states accept no controls, as the manager reports them.
    s.status.dwControlsAccepted =
        status->dwCurrentState == SERVICE_START_PENDING ? 0 : status->dwControlsAccepted;
    s.status.dwWin32ExitCode = status->dwWin32ExitCode;
    s.status.dwServiceSpecificExitCode = status->dwServiceSpecificExitCode;
    s.status.dwCheckPoint = status->dwCheckPoint;
    s.status.dwWaitHint = status->dwWaitHint;
    s.status.dwProcessId = status->dwCurrentState == SERVICE_STOPPED ? 0 : pid;
  });
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
