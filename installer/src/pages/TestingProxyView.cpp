#include "TestingProxyView.h"

namespace VeldInstaller {

TestingProxyView::TestingProxyView(const std::wstring& pagePath, const GuiFramework::ViewContext& context)
    : BaseHtmlView(pagePath, "TestingProxy", context), path_(pagePath) {}

TestingProxyView::~TestingProxyView() {
  close_.disconnect_all_slots();
  shown_.disconnect_all_slots();
}

void TestingProxyView::OnShow() {
  PlaceOverOwner();
  shown_();
}

void TestingProxyView::ShowResult(const std::wstring& message, bool success) {
  if (IsInvokeRequired()) {
    InvokeAsync([this, message, success] { ShowResult(message, success); });
    return;
  }
  Select("#testing-text").Hide();
  Select(".loader-view").Hide();
  cppQuery::ElementSet result = Select(success ? ".test-success" : ".test-failed");
  if (!result.Empty()) result.Show();
  // The result takes another height than the wait it replaces: the window follows the page.
  ResizeToElement("body");
}

bool TestingProxyView::HandleEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) {
  if (BaseHtmlView::HandleEvent(he, params)) return true;
  if (params->cmd != BUTTON_CLICK) return false;
  cppQuery::ElementSet source(params->heTarget ? params->heTarget : he);
  if (source.Matches(".close-btn") || source.Matches("#close")) close_();
  return false;
}

}  // namespace VeldInstaller
