#include "CriticalErrorPopup.h"

#include "BugReportPresenter.h"
#include "BugReportView.h"
#include "HtmlDialog.h"
#include "Log.h"
#include "MainFrame.h"
#include "ViewHolderImpl.h"

namespace VeldInstaller {

bool CanShowCriticalErrorPopup() {
  ViewHolderImpl* holder = ViewHolderImpl::Existing();
  return holder && holder->IsAlive() && holder->GetMainFrameView() != nullptr;
}

void ShowCriticalErrorPopup(const std::function<void()>& opened) {
  ViewHolderImpl* holder = ViewHolderImpl::Existing();
  if (!holder) return;
  auto view = std::make_shared<BugReportView>(L"ui/critical-error-popup.htm", holder->GetContext());
  view->SetOpened(opened);
  // No owner: the main window's thread may be the one that crashed.
  GuiFramework::HtmlDialog<BugReportView, BugReportPresenter> dialog(nullptr, view);
  dialog.DoModal();
  LOG_RECORD(Log::Level::Debug, L"inst") << L"Crash report popup closed";
}

}  // namespace VeldInstaller
