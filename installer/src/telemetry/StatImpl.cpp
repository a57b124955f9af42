#include "StatImpl.h"

#include "Log.h"

StatImpl& StatImpl::Instance() {
  static StatImpl instance;
  return instance;
}

void StatImpl::AppendUninstalledModule(const std::wstring& name, const std::wstring& version,
                                       const std::wstring& upgradeCode, const std::wstring& productCode,
                                       const std::wstring&) {
  // The analytics worker is not here yet: the removal is only logged.
  LOG_RECORD(Log::Level::Debug, L"inst") << L"uninstalled module " << name << L" " << version << L" " << upgradeCode
                                         << L" " << productCode;
}
