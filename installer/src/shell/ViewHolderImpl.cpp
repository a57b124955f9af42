#include "ViewHolderImpl.h"

#include "CommandLineArgs.h"
#include "Log.h"
#include "OptionsHelpers.h"

#include <winsim/windows.h>

#include <atomic>

namespace VeldInstaller {

ViewHolderImpl& ViewHolderImpl::Instance() {
  static ViewHolderImpl instance;
  return instance;
}

void ViewHolderImpl::InitContext() { contextReady_.store(true); }

void ViewHolderImpl::Init() {
  InitContext();
  initialized_.store(true);
  // A run that COM started serves its clients until the last one leaves. The pages of an
  // interactive run are not part of this build: such a run says so and ends.
  if (!CommandLineArgs::Instance().HasSwitch(L"-Embedding")) {
    LOG_RECORD(Log::Level::Error, L"inst") << "The interactive pages are not available in this build";
    // The thread may have no queue yet: the quit flag makes one.
    PostQuitMessage(0);
  }
}

void ViewHolderImpl::Release() {
  if (!initialized_.load() || released_.exchange(true)) return;
  std::atomic_store(&mainFrame_, std::shared_ptr<IMainFarme>());
}

std::shared_ptr<IMainFarme> ViewHolderImpl::GetMainFrame() const { return std::atomic_load(&mainFrame_); }

void ViewHolderImpl::SetMainFrame(std::shared_ptr<IMainFarme> frame) { std::atomic_store(&mainFrame_, frame); }

std::wstring ViewHolderImpl::GetLanguage() const {
  static const wchar_t* const codes[] = {L"en", L"fr", L"de", L"es", L"pt", L"it", L"ru", L"ja", L"uk"};
  const uint8_t index = GetUiLanguage();
  return index < sizeof codes / sizeof codes[0] ? codes[index] : L"en";
}

void ViewHolderImpl::Update(int mode) {
  LOG_RECORD(Log::Level::Info, L"inst") << L"Update requested, mode " << mode;
}

void ViewHolderImpl::InstallModule(const std::wstring& name) {
  LOG_RECORD(Log::Level::Info, L"inst") << L"Install module requested: " << name;
}

void ViewHolderImpl::InstallModules(const std::string& list) {
  LOG_RECORD(Log::Level::Info, L"inst") << L"Install modules requested: " << list;
}

}  // namespace VeldInstaller
