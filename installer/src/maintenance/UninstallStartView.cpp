#include "UninstallStartView.h"

#include "StartRemoving.h"
#include "ViewHolderImpl.h"

namespace VeldInstaller {

UninstallStartView::UninstallStartView(const std::wstring& pagePath, GuiFramework::ViewContext context)
    : FrameView(pagePath, context) {
  m_Presenter->SetPageView(this);
}

bool UninstallStartView::OnEvent(HELEMENT, BEHAVIOR_EVENT_PARAMS* params) {
  if ((params->cmd != BUTTON_CLICK && params->cmd != BUTTON_PRESS) || !params->heTarget) return false;
  if (Matches(params->heTarget, "#back"))
    ViewHolderImpl::Instance().ShowView("uninstall-welcome.htm", true);
  // The click after the press asks again; the removal that runs is not started twice.
  else if (Matches(params->heTarget, "#next"))
    StartRemoving();
  return false;
}

}  // namespace VeldInstaller
