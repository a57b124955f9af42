// One Windows service, named at construction: whether it runs, stopping and starting it with
// the polling that Windows documents for state changes (its first looks come sooner).
#pragma once

#include "AutoHandle.h"
#include "ServiceErrors.h"

#include <winsim/winsvc.h>

#include <string>

namespace WindowsSystemWrapers {

class Service {
 public:
  explicit Service(std::wstring serviceName);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool IsRunning();
  bool Stop();
  bool Start();

 private:
  SC_HANDLE Manager();
  Common::AutoHandle OpenService(DWORD access);

  std::wstring serviceName_;
  Common::AutoHandle manager_;
};

}  // namespace WindowsSystemWrapers
