// The manager's side: handles, the registry's declarations and the state changes it makes.
#include "services/store.h"

#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/process.h"
#include "winsim/registry.h"
#include "winsim/strings.h"
#include "winsim/timefn.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <set>

namespace {

using winsim::detail::ServiceState;

const wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services";
const DWORD kConnectTimeoutMs = 30000;
const DWORD kControlTimeoutMs = 30000;

struct ScObject {
  bool manager = false;
  DWORD access = 0;
  std::wstring name;
};

std::mutex g_handlesMutex;
std::set<ScObject*>& Handles() {
  static std::set<ScObject*>& handles = *new std::set<ScObject*>;
  return handles;
}

SC_HANDLE NewHandle(ScObject* object) {
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  Handles().insert(object);
  return reinterpret_cast<SC_HANDLE>(object);
}

// The object behind a handle, or nullptr with ERROR_INVALID_HANDLE set.
ScObject* Lookup(SC_HANDLE handle, bool manager) {
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  auto* object = reinterpret_cast<ScObject*>(handle);
  if (!Handles().count(object) || object->manager != manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

// The service object behind a handle that carries the right, else nullptr with the status set.
ScObject* ServiceWith(SC_HANDLE handle, DWORD right) {
  ScObject* object = Lookup(handle, false);
  if (object && (object->access & right) != right) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return object;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

std::wstring ServiceKey(const std::wstring& name) { return std::wstring(kServicesKey) + L"\\" + name; }

bool Declared(const std::wstring& name) {
  if (name.empty() || name.find_first_of(L"\\/") != std::wstring::npos) return false;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKey(name).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

DWORD ReadDword(const std::wstring& name, const wchar_t* value, DWORD fallback) {
  DWORD data = 0, size = sizeof data;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, ServiceKey(name).c_str(), value, RRF_RT_REG_DWORD, nullptr, &data, &size) !=
      ERROR_SUCCESS)
    return fallback;
  return data;
}

std::wstring ReadString(const std::wstring& name, const wchar_t* value) {
  DWORD size = 0;
  std::wstring key = ServiceKey(name);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, nullptr,
                   &size) != ERROR_SUCCESS)
    return L"";
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr,
                   text.data(), &size) != ERROR_SUCCESS)
    return L"";
  text.resize(wcsnlen(text.c_str(), text.size()));
  return text;
}

LONG WriteDword(const std::wstring& name, const wchar_t* value, DWORD data) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKey(name).c_str(), 0, KEY_SET_VALUE, &key);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
  RegCloseKey(key);
  return rc;
}

bool Pending(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_CONTINUE_PENDING ||
         state == SERVICE_PAUSE_PENDING;
}

SERVICE_STATUS Short(const SERVICE_STATUS_PROCESS& p) {
  return {p.dwServiceType, p.dwCurrentState, p.dwControlsAccepted, p.dwWin32ExitCode, p.dwServiceSpecificExitCode,
          p.dwCheckPoint, p.dwWaitHint};
}

// How long a wait for a service's record may sleep: a process that cannot be watched for its end
// (no pidfd) is looked at again now and then, since only its end may be what the wait awaits.
DWORD Slice(DWORD left, int processEndFd) { return processEndFd >= 0 ? left : std::min<DWORD>(left, 50); }

SERVICE_STATUS_PROCESS StatusOf(const std::wstring& name) {
  SERVICE_STATUS_PROCESS status = winsim::detail::ReadService(name).status;
  status.dwServiceType = ReadDword(name, L"Type", SERVICE_WIN32_OWN_PROCESS);
  return status;
}

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
  winsim::EnsureMachine();
  if (machineName && *machineName) {
    std::wstring machine = machineName;
    while (!machine.empty() && machine[0] == L'\\') machine.erase(0, 1);
    std::wstring self = winsim::FromUtf8(winsim::MachineFact("/computer_name", "").get<std::string>());
    if (!winsim::EqualsNoCase(machine, self)) {
      SetLastError(RPC_S_SERVER_UNAVAILABLE);
      return nullptr;
    }
  }
  if (databaseName && *databaseName && !winsim::EqualsNoCase(databaseName, L"ServicesActive")) {
    SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
    return nullptr;
  }
  const DWORD unprivileged = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS |
                             STANDARD_RIGHTS_READ;
  if ((desiredAccess & ~unprivileged) && !winsim::MachineFact("/user/elevated", true).get<bool>()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto* object = new ScObject{true, desiredAccess, L""};
  SetLastError(ERROR_SUCCESS);
  return NewHandle(object);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
  if (!Lookup(manager, true)) return nullptr;
  if (!serviceName) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  if (!Declared(serviceName)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  const DWORD unprivileged = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                             SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | STANDARD_RIGHTS_READ;
  if ((desiredAccess & ~unprivileged) && !winsim::MachineFact("/user/elevated", true).get<bool>()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  DWORD access = desiredAccess == SERVICE_ALL_ACCESS ? 0xFFFFFFFFu : desiredAccess;
  auto* object = new ScObject{false, access, serviceName};
  SetLastError(ERROR_SUCCESS);
  return NewHandle(object);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  auto* object = reinterpret_cast<ScObject*>(handle);
  if (!Handles().erase(object)) return Fail(ERROR_INVALID_HANDLE);
  delete object;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, LPBYTE buffer, DWORD bufferSize,
                          LPDWORD bytesNeeded) {
  ScObject* object = ServiceWith(service, SERVICE_QUERY_STATUS);
  if (!object) return FALSE;
  if (infoLevel != SC_STATUS_PROCESS_INFO) return Fail(ERROR_INVALID_LEVEL);
  if (!bytesNeeded) return Fail(ERROR_INVALID_ADDRESS);
  *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  if (!buffer || bufferSize < sizeof(SERVICE_STATUS_PROCESS)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  SERVICE_STATUS_PROCESS status = StatusOf(object->name);
  std::copy_n(reinterpret_cast<const BYTE*>(&status), sizeof status, buffer);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  ScObject* object = ServiceWith(service, SERVICE_QUERY_STATUS);
  if (!object) return FALSE;
  if (!status) return Fail(ERROR_INVALID_ADDRESS);
  *status = Short(StatusOf(object->name));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPathName, LPCWSTR, LPDWORD tagId, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR) {
  ScObject* object = ServiceWith(service, SERVICE_CHANGE_CONFIG);
  if (!object) return FALSE;
  if (tagId) return Fail(ERROR_INVALID_PARAMETER);
  if (startType != SERVICE_NO_CHANGE && startType > SERVICE_DISABLED) return Fail(ERROR_INVALID_PARAMETER);
  if (serviceType != SERVICE_NO_CHANGE && !(serviceType & (SERVICE_WIN32 | SERVICE_KERNEL_DRIVER |
                                                           SERVICE_FILE_SYSTEM_DRIVER)))
    return Fail(ERROR_INVALID_PARAMETER);
  std::wstring& name = object->name;
  LONG rc = ERROR_SUCCESS;
  if (startType != SERVICE_NO_CHANGE) rc = WriteDword(name, L"Start", startType);
  if (rc == ERROR_SUCCESS && serviceType != SERVICE_NO_CHANGE) rc = WriteDword(name, L"Type", serviceType);
  if (rc == ERROR_SUCCESS && errorControl != SERVICE_NO_CHANGE) rc = WriteDword(name, L"ErrorControl", errorControl);
  if (rc == ERROR_SUCCESS && binaryPathName) {
    HKEY key = nullptr;
    rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKey(name).c_str(), 0, KEY_SET_VALUE, &key);
    if (rc == ERROR_SUCCESS) {
      std::wstring path = binaryPathName;
      rc = RegSetValueExW(key, L"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                          static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
      RegCloseKey(key);
    }
  }
  if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL StartServiceW(SC_HANDLE service, DWORD numArgs, LPCWSTR* args) {
  (void)numArgs;
  (void)args;
  ScObject* object = ServiceWith(service, SERVICE_START);
  if (!object) return FALSE;
  const std::wstring name = object->name;
  if (!Declared(name)) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (ReadDword(name, L"Start", SERVICE_DEMAND_START) == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);
  std::wstring image = ReadString(name, L"ImagePath");
  if (image.empty()) return Fail(ERROR_FILE_NOT_FOUND);

  bool busy = false;
  winsim::detail::UpdateService(name, [&](ServiceState& s) {
    if (s.status.dwCurrentState != SERVICE_STOPPED) {
      busy = true;
      return;
    }
    s.status = ServiceState().status;
    s.status.dwCurrentState = SERVICE_START_PENDING;
    s.status.dwWaitHint = 2000;
    s.pidStart = 0;
    s.connected = false;
    s.startedAt = time(nullptr);
    s.ackSeq = s.controlSeq;
  });
  if (busy) return Fail(ERROR_SERVICE_ALREADY_RUNNING);

  auto stopped = [&](DWORD exitCode) {
    winsim::detail::UpdateService(name, [&](ServiceState& s) {
      s.status = ServiceState().status;
      s.status.dwWin32ExitCode = exitCode;
      s.pidStart = 0;
      s.connected = false;
    });
  };

  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, image.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    DWORD error = GetLastError();
    stopped(error);
    return Fail(error);
  }
  CloseHandle(pi.hThread);
  unsigned long long startTime = winsim::detail::ProcessStartTime(pi.dwProcessId);
  winsim::detail::UpdateService(name, [&](ServiceState& s) {
    s.status.dwProcessId = pi.dwProcessId;
    s.pidStart = startTime;
  });

  // Windows returns from the start once the process's dispatcher has taken its service. The wait
  // wakes when the record changes or the process ends.
  const int ended = winsim::detail::ProcessEndFd(pi.dwProcessId);
  winsim::detail::RecordWatch record(name);
  DWORD begin = GetTickCount();
  for (;;) {
    ServiceState s = winsim::detail::ReadService(name);
    if (s.connected) break;
    const DWORD waited = GetTickCount() - begin;
    if (s.status.dwCurrentState == SERVICE_STOPPED || WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0 ||
        waited > kConnectTimeoutMs) {
      TerminateProcess(pi.hProcess, ERROR_SERVICE_REQUEST_TIMEOUT);
      CloseHandle(pi.hProcess);
      if (ended >= 0) close(ended);
      stopped(ERROR_SERVICE_REQUEST_TIMEOUT);
      return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    record.Wait(Slice(kConnectTimeoutMs + 1 - waited, ended), ended);
  }
  if (ended >= 0) close(ended);
  CloseHandle(pi.hProcess);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  DWORD right = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP: right = SERVICE_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: right = SERVICE_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_INTERROGATE: right = SERVICE_INTERROGATE; break;
    default:
      if (control >= 128 && control <= 255) {
        right = SERVICE_USER_DEFINED_CONTROL;
        break;
      }
      if (!Lookup(service, false)) return FALSE;
      return Fail(ERROR_INVALID_SERVICE_CONTROL);
  }
  ScObject* object = ServiceWith(service, right);
  if (!object) return FALSE;
  if (!status) return Fail(ERROR_INVALID_ADDRESS);
  const std::wstring name = object->name;
  DWORD refusal = 0;
  unsigned long long seq = 0;
  ServiceState now = winsim::detail::UpdateService(name, [&](ServiceState& s) {
    DWORD state = s.status.dwCurrentState;
    DWORD accepted = s.status.dwControlsAccepted;
    if (state == SERVICE_STOPPED) refusal = ERROR_SERVICE_NOT_ACTIVE;
    else if (Pending(state) || !s.connected) refusal = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    else if (control == SERVICE_CONTROL_STOP && !(accepted & SERVICE_ACCEPT_STOP))
      refusal = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    else if ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
             !(accepted & SERVICE_ACCEPT_PAUSE_CONTINUE))
      refusal = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    if (refusal) return;
    seq = ++s.controlSeq;
    s.controlCode = control;
  });
  if (refusal) {
    *status = Short(StatusOf(name));
    return Fail(refusal);
  }
  // The service's answer changes its record; a process that dies instead reads as stopped.
  const int ended = winsim::detail::ProcessEndFd(now.status.dwProcessId);
  winsim::detail::RecordWatch record(name);
  DWORD begin = GetTickCount();
  for (;;) {
    ServiceState s = winsim::detail::ReadService(name);
    if (s.ackSeq >= seq || s.status.dwCurrentState == SERVICE_STOPPED) break;
    const DWORD waited = GetTickCount() - begin;
    if (waited > kControlTimeoutMs) {
      if (ended >= 0) close(ended);
      *status = Short(StatusOf(name));
      return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    record.Wait(Slice(kControlTimeoutMs + 1 - waited, ended), ended, 5);
  }
  if (ended >= 0) close(ended);
  *status = Short(StatusOf(name));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

std::vector<winsim::ServiceInfo> winsim::ListServices() {
  std::vector<ServiceInfo> out;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ENUMERATE_SUB_KEYS, &key) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD size = 256;
    if (RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    ServiceInfo info;
    info.name = name;
    info.imagePath = ReadString(info.name, L"ImagePath");
    info.startType = ReadDword(info.name, L"Start", SERVICE_DEMAND_START);
    info.status = StatusOf(info.name);
    out.push_back(info);
  }
  RegCloseKey(key);
  std::sort(out.begin(), out.end(),
            [](const ServiceInfo& a, const ServiceInfo& b) { return FoldCase(a.name) < FoldCase(b.name); });
  return out;
}
