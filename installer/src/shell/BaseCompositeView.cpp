/*
 * Remembers the page shown last and reports clicks on the window's own controls to the log and the
 * statistics under that page's name. ShowView stores the page and HandleEvent reads it back
 * through GetLastView, both under one lock. The reference is weak, so a page that has gone is not
 * kept alive, and clicks are then not counted.
 */
#include "BaseCompositeView.h"

#include "Log.h"
#include "StatImpl.h"

#include <winsim/strings.h>

namespace VeldInstaller {

void BaseCompositeView::ShowView(std::shared_ptr<GuiFramework::HtmlFrameView> view) {
  {
    // The lock ends before the base class is called: std::mutex is not recursive, so a call to
    // GetLastView from in there would deadlock.
    std::lock_guard<std::mutex> guard(lastLock_);
    lastView_ = view;
  }
  HtmlCompositeView::ShowView(view);
}

std::shared_ptr<GuiFramework::HtmlFrameView> BaseCompositeView::GetLastView() const {
  std::lock_guard<std::mutex> guard(lastLock_);
  return lastView_.lock();
}

bool BaseCompositeView::HandleEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) {
  (void)he;
  if (!params || (params->cmd != BUTTON_CLICK && params->cmd != HYPERLINK_CLICK)) return false;
  cppQuery::ElementSet container = Select(".frame-container");
  if (container.Empty()) return false;
  // A click inside a page is the page's own to report.
  HELEMENT source = params->he ? params->he : params->heTarget;
  // Climbs from the clicked element through its parents; meeting the container means the click
  // fell inside the page.
  for (HELEMENT walk = source; walk;) {
    if (walk == container[0]) return false;
    HELEMENT parent = nullptr;
    if (SciterGetParentElement(walk, &parent) != SCDOM_OK) break;
    walk = parent;
  }
  cppQuery::ElementSet target(source);
  std::wstring control = target.GetAttribute("id");
  if (control.empty()) control = target.GetAttribute("class");
  if (control.empty()) return false;
  if (auto last = GetLastView()) {
    const std::string name = winsim::ToUtf8(last->GetName());
    const std::string path = winsim::ToUtf8(last->GetPath());
    LOG_RECORD(Log::Level::Debug, L"inst") << "CLICK cmd:" << params->cmd << " CompositeView/" << name << " src:" << path
                                          << " #" << control;
    StatImpl::Instance().OnClick(name, path, winsim::ToUtf8(control), 0, "", "");
  }
  // A counted click is still reported as unhandled, so counting doesn't consume it.
  return false;
}

}  // namespace VeldInstaller
