#include "UninstallOfferView.h"

#include "StartRemoving.h"
#include "ViewHolderImpl.h"

namespace VeldInstaller {

UninstallOfferView::UninstallOfferView(const std::wstring& pagePath, GuiFramework::ViewContext context)
    : FrameView(pagePath, context) {
  m_Presenter->SetPageView(this);
}

bool UninstallOfferView::OnEvent(HELEMENT, BEHAVIOR_EVENT_PARAMS* params) {
  if (params->cmd != BUTTON_PRESS || !params->heTarget) return false;
  if (Matches(params->heTarget, "#back"))
    ViewHolderImpl::Instance().ShowView("uninstall-welcome.htm", true);
  else if (Matches(params->heTarget, "#next"))
    StartRemoving();
  else if (Matches(params->heTarget, "#show-me"))
    m_Presenter->NavigateFrom(cppQuery::ElementSet(params->heTarget).GetAttribute("id"));
  return false;
}

}  // namespace VeldInstaller
