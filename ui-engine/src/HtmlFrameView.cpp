#include "HtmlFrameView.h"

#include "Log.h"
#include "WindowSupport.h"

namespace GuiFramework {

void HtmlFrameView::SetMediaVars(const std::wstring& name, const std::wstring& value) {
  if (!hwnd_) return;
  SetWindowMediaVar(hwnd_, name, value);
}

BOOL SC_CALLBACK HtmlFrameView::ElementProc(LPVOID tag, HELEMENT he, UINT group, LPVOID prms) {
  auto* self = static_cast<HtmlFrameView*>(tag);
  try {
    return sciter::event_handler::element_proc(static_cast<sciter::event_handler*>(self), he, group, prms);
  } catch (...) {
    return FALSE;
  }
}

}  // namespace GuiFramework
