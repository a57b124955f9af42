#include "RepairProgressView.h"

#include "ViewHolderImpl.h"

namespace VeldInstaller {

RepairProgressView::RepairProgressView(const std::wstring& pagePath, GuiFramework::ViewContext context)
    : FrameView(pagePath, context) {
  m_Presenter->SetPageView(this);
}

RepairProgressView::~RepairProgressView() {
  m_Presenter->SetPageView(nullptr);
  m_Presenter->Wait();
}

void RepairProgressView::OnShow() {
  FrameView::OnShow();
  m_Presenter->Start();
}

bool RepairProgressView::OnEvent(HELEMENT, BEHAVIOR_EVENT_PARAMS* params) {
  if (params->cmd == BUTTON_CLICK && params->heTarget && Matches(params->heTarget, "#cancel")) Stop();
  return false;
}

void RepairProgressView::SetInstallingText(const std::wstring& text) {
  if (IsInvokeRequired()) {
    Invoke([this, text] { SetInstallingText(text); });
    return;
  }
  RootElements().Find("#status").SetValue(text);
}

void RepairProgressView::ShowPage(const std::string& page) {
  if (IsInvokeRequired()) {
    Invoke([this, page] { ShowPage(page); });
    return;
  }
  ViewHolderImpl::Instance().ShowView(page, true);
}

void RepairProgressView::SetProgress(int percent) {
  if (IsInvokeRequired()) {
    Invoke([this, percent] { SetProgress(percent); });
    return;
  }
  RootElements().Find("#progress").SetValue(percent);
}

void RepairProgressView::Stop() { m_Presenter->Stop(); }

}  // namespace VeldInstaller
