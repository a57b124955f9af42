/*
 * Showing the page starts the update through the presenter, and a click on #cancel goes straight
 * to the updater. Progress text from other threads reaches the page through SetStatus.
 */
#include "UpdateInstallerView.h"

#include "GetTextLocalizer.h"
#include "IUpdater.h"

namespace VeldInstaller {

UpdateInstallerView::UpdateInstallerView(const std::wstring& pagePath, GuiFramework::ViewContext context)
    : FrameView(pagePath, context) {
  m_Presenter->SetPageView(this);
}

UpdateInstallerView::~UpdateInstallerView() { m_Presenter->SetPageView(nullptr); }

void UpdateInstallerView::OnShow() {
  FrameView::OnShow();
  SetStatus(L"Downloading a new version. Please wait...");
  m_Presenter->UpdateInstaller();
}

bool UpdateInstallerView::OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) {
  if (params && params->cmd == BUTTON_CLICK && Matches(params->heTarget ? params->heTarget : he, "#cancel")) {
    SetStatus(L"Canceling...");
    GetUpdater().CancelUpdate();
  }
  return false;
}

void UpdateInstallerView::SetStatus(const std::wstring& text) {
  // Off the window's thread the method calls itself again through Invoke, with its own copy of the
  // text, before it touches the page.
  if (IsInvokeRequired()) {
    Invoke([this, text] { SetStatus(text); });
    return;
  }
  cppQuery::ElementSet status = Select("#status");
  if (status.Empty()) return;
  status.SetText(__getttext_translate(text.c_str()));
}

}  // namespace VeldInstaller
