#include "BaseHtmlView.h"

#include "ClickRecord.h"
#include "Log.h"

#include <winsim/windows.h>

#include <algorithm>

namespace VeldInstaller {

namespace {
RECT MarginBox(HELEMENT he) {
  RECT box{};
  SciterGetElementLocation(he, &box, ROOT_RELATIVE | MARGIN_BOX);
  return box;
}
}  // namespace

BaseHtmlView::BaseHtmlView(const std::wstring& pagePath, const std::string& viewName,
                           const GuiFramework::ViewContext& context)
    : HtmlView(pagePath, context), m_ViewName(viewName), m_PagePath(pagePath) {}

bool BaseHtmlView::HandleEvent(HELEMENT, BEHAVIOR_EVENT_PARAMS* params) {
  if (!params) return false;
  const UINT code = params->cmd;
  if (code != BUTTON_CLICK && code != BUTTON_PRESS && code != HYPERLINK_CLICK) return false;
  const std::string src = cppQuery::WideToUtf8(m_PagePath);
  const ClickRecord click = ClickRecord::Of(params->he, code, m_ViewName, src);
  if (!click.report) return false;
  try {
    LOG_RECORD_F(Log::Level::Debug, L"inst", "HandleEvent") << click.logText;
  } catch (...) {
  }
  click.Send(m_ViewName, src);
  return false;
}

HWND BaseHtmlView::DialogWindow() {
  HWND dialog = GetDialogWindow();
  return dialog ? dialog : GetParent(GetHwnd());
}

void BaseHtmlView::PlaceOverOwner() {
  HWND view = GetHwnd();
  HWND dialog = DialogWindow();
  HWND owner = dialog ? GetParent(dialog) : nullptr;
  if (!view || !dialog || !owner) return;
  RECT viewRect{}, ownerRect{};
  GetWindowRect(view, &viewRect);
  GetWindowRect(owner, &ownerRect);
  RECT body{};
  cppQuery::ElementSet bodies = Select("body");
  if (!bodies.Empty()) body = MarginBox(bodies[0]);
  // The window takes the page's own size: widened to a wider owner, a fixed-width page would
  // leave an empty band beside and below it.
  int width = body.right - body.left, height = body.bottom - body.top;
  if (width <= 0) width = viewRect.right - viewRect.left;
  if (height <= 0) height = viewRect.bottom - viewRect.top;
  SetWindowPos(view, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // Centred on the owner, and kept on the owner's screen (a small owner sits at its edge).
  MONITORINFO screen{};
  screen.cbSize = sizeof(screen);
  GetMonitorInfoW(MonitorFromWindow(owner, MONITOR_DEFAULTTONEAREST), &screen);
  const RECT& work = screen.rcWork;
  int x = (ownerRect.left + ownerRect.right) / 2 - width / 2;
  int y = (ownerRect.top + ownerRect.bottom) / 2 - height / 2;
  if (work.right > work.left) {
    x = std::max<int>(work.left, std::min<int>(x, work.right - width));
    y = std::max<int>(work.top, std::min<int>(y, work.bottom - height));
  }
  MoveWindow(dialog, x, y, width, height, TRUE);
}

void BaseHtmlView::ResizeToElement(const char* selector) {
  cppQuery::ElementSet found = Select(selector);
  if (found.Empty()) return;
  const RECT box = MarginBox(found[0]);
  const int width = box.right - box.left, height = box.bottom - box.top;
  SetWindowPos(GetHwnd(), nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  if (HWND dialog = DialogWindow())
    SetWindowPos(dialog, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace VeldInstaller
