// The base of every page presenter: opens the product's web pages by link kind.
#pragma once

#include "Log.h"
#include "WebDownloader.h"

#include <winsim/strings.h>
#include <winsim/shellapi.h>
#include <winsim/windows.h>

#include <atomic>
#include <string>

namespace VeldInstaller {

template <class IView>
class WindowPresenter {
 public:
  virtual ~WindowPresenter() = default;

  // The address of the kind from this build's download parameters, in the default browser;
  // a kind without an address opens nothing.
  virtual void NavigateTo(LinkKind kind) {
    const std::wstring address = WebDownloader::Instance().GetLink(kind);
    if (address.empty()) return;
    try {
      LOG_RECORD_F(Log::Level::Debug, L"inst", "NavigateTo") << "Navigate to " << winsim::ToUtf8(address);
    } catch (...) {
    }
    ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }

  // The link control's id names the kind; through the virtual table so that an override runs.
  virtual void NavigateFrom(const std::wstring& ctrlId) {
    const LinkKind kind = WebDownloader::LinkKindFromName(ctrlId);
    if (kind != LinkKind::Undefined) {
      NavigateTo(kind);
      return;
    }
    try {
      LOG_RECORD_F(Log::Level::Warning, L"inst", "NavigateFrom")
          << "Failed to resolve link by ctrlId " << winsim::ToUtf8(ctrlId);
    } catch (...) {
    }
  }

  // Worker threads of some presenters read the page while the GUI thread sets it.
  void SetPageView(IView* view) { m_View.exchange(view); }
  IView* GetPageView() const { return m_View.load(); }

 protected:
  std::atomic<IView*> m_View{nullptr};
};

}  // namespace VeldInstaller
