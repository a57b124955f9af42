#include "OptionsImpl.h"

#include "CommandLineArgs.h"

#include <mutex>

namespace VeldInstaller {
namespace Options {

namespace {
std::mutex& SlotLock() {
  static std::mutex lock;
  return lock;
}
std::shared_ptr<IOptions>& Slot() {
  static std::shared_ptr<IOptions> slot;
  return slot;
}
}  // namespace

IOptions& OptionsImpl::Instance() {
  std::lock_guard<std::mutex> guard(SlotLock());
  if (!Slot()) Slot() = std::make_shared<OptionsImpl>();
  return *Slot();
}

void OptionsImpl::SetInstance(std::shared_ptr<IOptions> options) {
  std::lock_guard<std::mutex> guard(SlotLock());
  Slot() = std::move(options);
}

std::wstring OptionsImpl::GetInstallLogMode() { return CommandLineArgs::Instance().GetValue(L"installlogmode"); }

}  // namespace Options
}  // namespace VeldInstaller
