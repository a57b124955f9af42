/*
 * Places frame views in the holders of a page and shows, hides and removes them. AddView creates a
 * frame element with a unique guid, inserts it hidden, and routes the events of its body to the
 * view. The frames_ member maps a view to the selector that finds its frame, so the other methods
 * search the page anew instead of keeping element handles. ShowView and HideView queue themselves
 * through InvokeAsync when IsInvokeRequired says so.
 */
#include "HtmlCompositeView.h"

#include "Log.h"

#include <winsim/strings.h>

#include <boost/format.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace GuiFramework {

HtmlCompositeView::HtmlCompositeView(const std::wstring& pagePath, const ViewContext& context)
    : HtmlView(pagePath, context) {
  LOG_RECORD(Log::Level::Trace, L"uieg") << "ctor composite view path = " << pagePath;
}

HtmlCompositeView::~HtmlCompositeView() {
  LOG_RECORD(Log::Level::Trace, L"uieg") << "destructor HtmlCompositeView";
  removed_.clear();
  frames_.clear();
}

// A view not yet known gets an empty selector entry, which is why callers test for an empty string
// before they search.
std::string& HtmlCompositeView::SelectorOf(const std::shared_ptr<HtmlFrameView>& view) { return frames_[view]; }

void HtmlCompositeView::AddView(int32_t place, std::shared_ptr<HtmlFrameView> view) {
  LOG_RECORD(Log::Level::Trace, L"uieg") << "add view, place = " << place;
  view->SetHwnd(GetHwnd());
  view->SetParentComposite(this);
  boost::uuids::random_generator generator;  // the system's random source
  std::string uuid = boost::uuids::to_string(generator());
  std::string selector = (boost::format("frame[guid='uuid-%1%']") % uuid).str();
  std::wstring guid = winsim::FromUtf8((boost::format("uuid-%1%") % uuid).str());
  SelectorOf(view) = selector;
  // Place 3 is the element with the id "frame-holder-3".
  std::string holder = (boost::format("#frame-holder-%1%") % place).str();

  HELEMENT frame = nullptr;
  SciterCreateElement("frame", L"", &frame);
  cppQuery::ElementSet created(frame);
  created.SetAttribute("guid", guid).SetAttribute("src", view->GetPath());
  cppQuery::ElementSet holders = Select(holder.c_str());
  // An index past the last child makes Sciter append the frame.
  for (HELEMENT he : holders.Elements()) SciterInsertElement(frame, he, 0x7FFFFFFF);
  created.Hide();

  // Searching by guid checks that the frame really is in the page. Without a matching holder it
  // was inserted nowhere, and the view is then neither bound nor told that it loaded.
  cppQuery::ElementSet mounted = Select(selector.c_str());
  if (mounted.Empty()) {
    LOG_RECORD(Log::Level::Error, L"uieg") << "adding frame failed";
    return;
  }
  cppQuery::ElementSet body;
  HELEMENT pageRoot = nullptr;
  UINT children = 0;
  if (SciterGetChildrenCount(mounted[0], &children) == SCDOM_OK && children > 0 &&
      SciterGetNthChild(mounted[0], 0, &pageRoot) == SCDOM_OK && pageRoot) {
    FindAll(pageRoot, "body", body);
  }
  // Sciter keeps the raw view pointer as the handler's tag, so the view must live until RemoveView
  // detaches it; the shared pointer in frames_ sees to that.
  if (!body.Empty()) SciterAttachEventHandler(body[0], &HtmlFrameView::ElementProc, view.get());
  // Translation comes before binding, so text written by BindPresenter or OnFrameLoaded is not
  // replaced by this pass.
  LocalizeElement(body);
  view->BindPresenter();
  view->OnFrameLoaded();
  LOG_RECORD(Log::Level::Trace, L"uieg") << "frame added";
}

void HtmlCompositeView::ShowView(std::shared_ptr<HtmlFrameView> view) {
  if (IsInvokeRequired()) {
    // The queued call keeps the view alive but holds this as a plain pointer, so the composite
    // must still exist when it runs.
    InvokeAsync([this, view] { ShowView(view); });
    return;
  }
  LOG_RECORD(Log::Level::Trace, L"uieg") << "show view " << view->GetHwnd();
  view->OnShow();
  const std::string& selector = SelectorOf(view);
  if (!selector.empty()) Select(selector.c_str()).Show();
}

void HtmlCompositeView::HideView(std::shared_ptr<HtmlFrameView> view) {
  if (IsInvokeRequired()) {
    InvokeAsync([this, view] { HideView(view); });
    return;
  }
  LOG_RECORD(Log::Level::Trace, L"uieg") << "hide view " << view->GetHwnd();
  view->AdjustLayout();
  const std::string& selector = SelectorOf(view);
  if (!selector.empty()) Select(selector.c_str()).Hide();
}

void HtmlCompositeView::RemoveView(std::shared_ptr<HtmlFrameView> view) {
  HideView(view);
  const std::string selector = SelectorOf(view);
  if (!selector.empty()) {
    // The frame's page root sits between the frame and its body.
    cppQuery::ElementSet body = Select(selector.c_str()).Find("body");
    // Sciter matches a handler by procedure and tag together, so both must equal those given in
    // AddView. This has to precede Detach, after which the selector no longer finds the frame.
    if (!body.Empty()) SciterDetachEventHandler(body[0], &HtmlFrameView::ElementProc, view.get());
    Select(selector.c_str()).Detach();
  }
  // Keeps the view alive until the composite itself is destroyed.
  removed_.push_back(view);
}

}  // namespace GuiFramework
