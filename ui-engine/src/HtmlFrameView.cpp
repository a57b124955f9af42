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
    switch (group) {
      case HANDLE_INITIALIZATION:
        if (static_cast<INITIALIZATION_PARAMS*>(prms)->cmd == BEHAVIOR_DETACH) self->rootElements_ = cppQuery::ElementSet();
        else self->rootElements_ = cppQuery::ElementSet(he);
        return TRUE;
      case SUBSCRIPTIONS_REQUEST:
        *static_cast<UINT*>(prms) = self->GetSubscription();
        return TRUE;
      case HANDLE_MOUSE: return self->OnMouse(he, static_cast<MOUSE_PARAMS*>(prms)) ? TRUE : FALSE;
      case HANDLE_KEY: return self->OnKey(he, static_cast<KEY_PARAMS*>(prms)) ? TRUE : FALSE;
      case HANDLE_FOCUS: return self->OnFocus(he, static_cast<FOCUS_PARAMS*>(prms)) ? TRUE : FALSE;
      case HANDLE_BEHAVIOR_EVENT: return self->OnEvent(he, static_cast<BEHAVIOR_EVENT_PARAMS*>(prms)) ? TRUE : FALSE;
      default: return FALSE;
    }
  } catch (...) {
    return FALSE;
  }
}

}  // namespace GuiFramework
