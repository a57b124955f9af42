#include "StatImpl.h"

#include "Log.h"

StatImpl& StatImpl::Instance() {
  static StatImpl instance;
  return instance;
}

// The analytics service is not started by this build yet.
bool StatImpl::IsRunning() { return false; }

void StatImpl::AppendUninstalledModule(const std::wstring& name, const std::wstring& version,
                                       const std::wstring& upgradeCode, const std::wstring& productCode,
                                       const std::wstring&) {
  // The analytics worker is not here yet: the removal is only logged.
  LOG_RECORD(Log::Level::Debug, L"inst") << L"uninstalled module " << name << L" " << version << L" " << upgradeCode
                                         << L" " << productCode;
}

std::wstring StatImpl::GetInstallationId() { return std::wstring(); }

void StatImpl::ResetOptions() {
  std::lock_guard<std::mutex> guard(lock_);
  optionItems_.clear();
}

void StatImpl::AddOptionItemInfo(int32_t kind, const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> guard(lock_);
  optionItems_.push_back({kind, name, value});
}

std::vector<StatImpl::OptionItem> StatImpl::GetOptionItems() {
  std::lock_guard<std::mutex> guard(lock_);
  return optionItems_;
}
