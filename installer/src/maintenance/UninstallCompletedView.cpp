#include "UninstallCompletedView.h"

#include "OptionsImpl.h"
#include "StatImpl.h"
#include "ViewHolderImpl.h"

#include <winsim/windows.h>

namespace VeldInstaller {

UninstallCompletedView::UninstallCompletedView(const std::wstring& pagePath, GuiFramework::ViewContext context)
    : FrameView(pagePath, context) {
  m_Presenter->SetPageView(this);
}

void UninstallCompletedView::OpenUninstallPageIfRemoving() {
  if (Options::OptionsImpl::Instance().GetExtraMode() == Options::ExtraMode_t::Remove) m_Presenter->OpenUninstallPage();
}

bool UninstallCompletedView::OnEvent(HELEMENT, BEHAVIOR_EVENT_PARAMS* params) {
  if (params->cmd != BUTTON_CLICK || !params->heTarget || !Matches(params->heTarget, "#finish")) return false;
  auto frame = ViewHolderImpl::Instance().GetMainFrame();
  if (frame && frame->GetHwnd()) ShowWindow(frame->GetHwnd(), SW_HIDE);
  OpenUninstallPageIfRemoving();
  StatImpl::Instance().SetCancelEvent(cppQuery::WideToUtf8(GetPath()) + "/#finish");
  if (frame) frame->Close();
  return false;
}

}  // namespace VeldInstaller
