#include "UninstallWelcomeView.h"

#include "InstallerSettingsImpl.h"
#include "StatImpl.h"

namespace VeldInstaller {

UninstallWelcomeView::UninstallWelcomeView(const std::wstring& pagePath, GuiFramework::ViewContext context)
    : FrameView(pagePath, context) {
  m_Presenter->SetPageView(this);
}

void UninstallWelcomeView::OnShow() {
  FrameView::OnShow();
  StatImpl& stat = StatImpl::Instance();
  if (stat.GetInstallerMode() == 0) stat.SetInstallerMode(1);
  // After this page has been shown once, a changed configuration no longer asks for the check
  // of running applications on its account.
  Invoke([] {
    InstallerSettingsImpl& settings = InstallerSettingsImpl::Instance();
    if (settings.IsConfigIdChanged()) settings.SetConfigIdChanged(false);
  });
}

bool UninstallWelcomeView::OnEvent(HELEMENT, BEHAVIOR_EVENT_PARAMS* params) {
  if (params->cmd != BUTTON_CLICK || !params->heTarget) return false;
  if (Matches(params->heTarget, "#remove"))
    m_Presenter->OnRemove();
  else if (Matches(params->heTarget, "#modify"))
    m_Presenter->OnModify();
  else if (Matches(params->heTarget, "#repair"))
    m_Presenter->OnRepair();
  return false;
}

}  // namespace VeldInstaller
