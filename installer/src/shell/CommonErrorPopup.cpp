#include "CommonErrorPopup.h"

#include "CommonErrorPresenter.h"
#include "CommonErrorView.h"
#include "HtmlDialog.h"
#include "Log.h"
#include "MainFrame.h"
#include "MainFramePopups.h"
#include "ViewHolderImpl.h"

#include <winsim/windows.h>

namespace VeldInstaller {

void ShowCommonErrorPopup(const std::wstring& message, bool fitToOwner, bool hideMinimize) {
  ViewHolderImpl& holder = ViewHolderImpl::Instance();
  // Before the main window exists (the start-up's error box) the popup has no owner; only where
  // no page can be made at all does the system's message box ask instead.
  std::shared_ptr<CommonErrorView> popup;
  if (holder.IsContextReady()) {
    popup = std::make_shared<CommonErrorView>(L"ui/popup-common-error.htm", fitToOwner, hideMinimize,
                                              holder.GetContext());
    if (!popup->GetHwnd()) popup.reset();
  }
  if (!popup) {
    MessageBoxW(nullptr, message.c_str(), L"Tarn PDF Desktop 14", MB_OK | MB_ICONERROR);
    LOG_RECORD(Log::Level::Debug, L"inst") << L"Error popup closed";
    return;
  }
  std::shared_ptr<MainFrame> owner = holder.IsInitialized() ? holder.GetMainFrameView() : nullptr;
  SetMainFrameOverlay(true);
  popup->SetMessage(message);
  GuiFramework::HtmlDialog<CommonErrorView, CommonErrorPresenter> dialog(owner, popup);
  dialog.DoModal();
  SetMainFrameOverlay(false);
  LOG_RECORD(Log::Level::Debug, L"inst") << L"Error popup closed";
}

}  // namespace VeldInstaller
