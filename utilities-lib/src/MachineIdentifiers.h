// Machine identifiers from WMI (ROOT\CIMV2), and the one-property query they and the process
// utilities share. Each call opens its own connection; nothing is cached.
#pragma once

#include "ComInitializer.h"

#include <winsim/wmi.h>

#include <string>

// A connection for one query: an apartment on this thread, the process's COM security attempted,
// and the ROOT\CIMV2 services with their proxy blanket.
class WmiConnection {
 public:
  // Throws _com_error when COM cannot be initialised on the thread (another model is accepted).
  WmiConnection();
  ~WmiConnection();
  WmiConnection(const WmiConnection&) = delete;
  WmiConnection& operator=(const WmiConnection&) = delete;

  bool IsUsable() const { return usable_; }
  // A new reference to the services, for WmiQueryProperty, which releases it.
  IWbemServices* GetServices() const;

 private:
  WinCommon::ComInitializer apartment_;
  bool usable_ = false;
  bool securityAttempted_ = false;
  IWbemServices* services_ = nullptr;
};

// The property of the first object the query gives, or an empty variant. Releases services.
// The caller clears the result. Out of memory for the query text: _com_error.
VARIANT WmiQueryProperty(IWbemServices* services, const std::string& query, const std::wstring& property);

std::wstring GetBaseBoardSerialNumber();
std::wstring GetBaseBoardProduct();
std::wstring GetComputerSystemProductUuid();
