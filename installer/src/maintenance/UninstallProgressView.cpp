#include "UninstallProgressView.h"

#include "ViewHolderImpl.h"

namespace VeldInstaller {

UninstallProgressView::UninstallProgressView(const std::wstring& pagePath, GuiFramework::ViewContext context)
    : FrameView(pagePath, context) {
  m_Presenter->SetPageView(this);
}

UninstallProgressView::~UninstallProgressView() {
  m_Presenter->SetPageView(nullptr);
  m_Presenter->Wait();
}

void UninstallProgressView::OnShow() {
  FrameView::OnShow();
  m_Presenter->Start();
}

bool UninstallProgressView::OnEvent(HELEMENT, BEHAVIOR_EVENT_PARAMS* params) {
  if (params->cmd == BUTTON_CLICK && params->heTarget && Matches(params->heTarget, "#cancel")) Cancel();
  return false;
}

void UninstallProgressView::SetInstallingText(const std::wstring& text) {
  if (IsInvokeRequired()) {
    Invoke([this, text] { SetInstallingText(text); });
    return;
  }
  RootElements().Find("#status").SetValue(text);
}

void UninstallProgressView::ShowPage(const std::string& page) {
  if (IsInvokeRequired()) {
    Invoke([this, page] { ShowPage(page); });
    return;
  }
  ViewHolderImpl::Instance().ShowView(page, true);
}

void UninstallProgressView::SetProgress(int percent) {
  if (IsInvokeRequired()) {
    Invoke([this, percent] { SetProgress(percent); });
    return;
  }
  RootElements().Find("#progress").SetValue(percent);
}

void UninstallProgressView::HideCancel() {
  if (IsInvokeRequired()) {
    Invoke([this] { HideCancel(); });
    return;
  }
  RootElements().Find("#cancel").SetStyle("visibility", L"collapse");
}

void UninstallProgressView::Cancel() {
  m_Presenter->CancelRun();
  ShowPage("interrupted.htm");
}

}  // namespace VeldInstaller
