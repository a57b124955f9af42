/*
 * Connects the page with its presenter and handles its button: a click on "#run" calls RestartTarn
 * first and then closes the main frame, if there is one. The handler returns false for every
 * event.
 */
#include "ModifyCompletedView.h"

#include "RestartTarn.h"
#include "ViewHolderImpl.h"

namespace VeldInstaller {

ModifyCompletedView::ModifyCompletedView(const std::wstring& pagePath, GuiFramework::ViewContext context)
    : FrameView(pagePath, context) {
  m_Presenter->SetPageView(this);
}

bool ModifyCompletedView::OnEvent(HELEMENT, BEHAVIOR_EVENT_PARAMS* params) {
  if (params->cmd == BUTTON_CLICK && params->heTarget && Matches(params->heTarget, "#run")) {
    RestartTarn();
    if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) frame->Close();
  }
  return false;
}

}  // namespace VeldInstaller
