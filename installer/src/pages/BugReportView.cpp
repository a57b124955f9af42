#include "BugReportView.h"

#include "ElementValueText.h"
#include "Log.h"
#include "StatImpl.h"

#include <stdexcept>

namespace VeldInstaller {

BugReportView::BugReportView(const std::wstring& pagePath, const GuiFramework::ViewContext& context)
    : BaseHtmlView(pagePath, "BugReport", context), path_(pagePath) {}

void BugReportView::Close() {
  LOG_RECORD(Log::Level::Debug, L"inst") << "Sending statistic ...";
  StatImpl::Instance().Send(true);
  BaseHtmlView::Close();
}

bool BugReportView::HandleEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) {
  BaseHtmlView::HandleEvent(he, params);
  if (params->cmd == VISIUAL_STATUS_CHANGED) {
    ResizeToElement("body > .popup");
    return false;
  }
  if (params->cmd != BUTTON_CLICK) return false;
  cppQuery::ElementSet source(params->heTarget ? params->heTarget : he);
  if (source.Matches("#send-report")) {
    cppQuery::ElementSet box = Select("#descriptions");
    if (box.Empty()) throw std::runtime_error("The report form has no description box");
    send_(ElementValueText(box));
    Close();
  }
  if (source.Matches("#not-send-report")) {
    dontSend_();
    Close();
  }
  if (source.Matches(".close-btn")) Close();
  return false;
}

}  // namespace VeldInstaller
