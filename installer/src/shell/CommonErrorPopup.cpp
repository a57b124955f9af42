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
  std::shared_ptr<MainFrame> owner = holder.IsInitialized() ? holder.GetMainFrameView() : nullptr;
  if (!owner) {
    // Before the main window exists the system's message box blocks the same way.
    MessageBoxW(nullptr, message.c_str(), L"Tarn PDF Desktop 14", MB_OK | MB_ICONERROR);
    LOG_RECORD(Log::Level::Debug, L"inst") << L"Error popup closed";
    return;
  }
  SetMainFrameOverlay(true);
  auto view = std::make_shared<CommonErrorView>(L"ui/popup-common-error.htm", fitToOwner, hideMinimize,
                                                holder.GetContext());
  view->SetMessage(message);
  GuiFramework::HtmlDialog<CommonErrorView, CommonErrorPresenter> dialog(owner, view);
  dialog.DoModal();
  SetMainFrameOverlay(false);
  LOG_RECORD(Log::Level::Debug, L"inst") << L"Error popup closed";
}

}  // namespace VeldInstaller
