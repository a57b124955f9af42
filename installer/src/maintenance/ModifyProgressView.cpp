#include "ModifyProgressView.h"

#include "ViewHolderImpl.h"

namespace VeldInstaller {

ModifyProgressView::ModifyProgressView(const std::wstring& pagePath, GuiFramework::ViewContext context)
    : FrameView(pagePath, context) {
  m_Presenter->SetPageView(this);
}

ModifyProgressView::~ModifyProgressView() {
  m_Presenter->SetPageView(nullptr);
  m_Presenter->Wait();
}

void ModifyProgressView::OnShow() {
  FrameView::OnShow();
  m_Presenter->Start();
}

bool ModifyProgressView::OnEvent(HELEMENT, BEHAVIOR_EVENT_PARAMS* params) {
  if (params->cmd == BUTTON_CLICK && params->heTarget && Matches(params->heTarget, "#cancel")) Stop();
  return false;
}

void ModifyProgressView::SetInstallingText(const std::wstring& text) {
  if (IsInvokeRequired()) {
    Invoke([this, text] { SetInstallingText(text); });
    return;
  }
  RootElements().Find("#status").SetValue(text);
}

void ModifyProgressView::ShowPage(const std::string& page) {
  if (IsInvokeRequired()) {
    Invoke([this, page] { ShowPage(page); });
    return;
  }
  ViewHolderImpl::Instance().ShowView(page, true);
}

void ModifyProgressView::SetProgress(int percent) {
  if (IsInvokeRequired()) {
    Invoke([this, percent] { SetProgress(percent); });
    return;
  }
  RootElements().Find("#progress").SetValue(percent);
}

void ModifyProgressView::Stop() { m_Presenter->Stop(); }

}  // namespace VeldInstaller
