// Failures of the service wrapper, one class per kind, each with the thread's last error of the moment.
#pragma once

#include <winsim/errors.h>

#include <exception>

namespace WindowsSystemWrapers {

class ServiceErrors : public std::exception {
 public:
  explicit ServiceErrors(const char* message) : message_(message), code_(GetLastError()) {}
  const char* what() const noexcept override { return message_; }
  DWORD code() const { return code_; }

 private:
  const char* message_;
  DWORD code_;
};

#define WINDOWS_SYSTEM_WRAPERS_SERVICE_ERROR(name, text) \
  class name : public ServiceErrors {                    \
   public:                                               \
    name() : ServiceErrors(text) {}                      \
  }

WINDOWS_SYSTEM_WRAPERS_SERVICE_ERROR(OpenSCManagerError, "Cant Open SCManager");
WINDOWS_SYSTEM_WRAPERS_SERVICE_ERROR(OpenServiceError, "Open Service Error");
WINDOWS_SYSTEM_WRAPERS_SERVICE_ERROR(QueryServiceStatusError, "Query Service Status Error");
WINDOWS_SYSTEM_WRAPERS_SERVICE_ERROR(ChangeServiceConfigFail, "Change Service Config Fail");
WINDOWS_SYSTEM_WRAPERS_SERVICE_ERROR(TimeoutWaitingForServiceToStop, "Timeout Waiting For Service To Stop");
WINDOWS_SYSTEM_WRAPERS_SERVICE_ERROR(ServiceCantStop, "Service Cant Stop");
WINDOWS_SYSTEM_WRAPERS_SERVICE_ERROR(StartServiceFail, "Start Service Fail");
WINDOWS_SYSTEM_WRAPERS_SERVICE_ERROR(ServiceCantStart, "Service Cant Start");

#undef WINDOWS_SYSTEM_WRAPERS_SERVICE_ERROR

}  // namespace WindowsSystemWrapers
