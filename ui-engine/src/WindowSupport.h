// What the views' windows share: finding the view behind a window, the GUI loop's hold on a live
// window, and the kit's media variables.
#pragma once

#include "ViewContext.h"

#include <winsim/sciter.h>
#include <winsim/winuser.h>

#include <string>

namespace GuiFramework {

// The view a window belongs to: on WM_CREATE it comes from the creation parameter and is kept in
// the window's user data, afterwards it is read from there. Null before WM_CREATE.
template <class View>
View* ViewOfWindow(HWND hwnd, UINT msg, LPARAM lParam) {
  if (msg == WM_CREATE) {
    auto* view = static_cast<View*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
    return view;
  }
  return reinterpret_cast<View*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

// A window holds the GUI loop from WM_CREATE to WM_DESTROY (logged at Trace); no loop, no hold.
void LockGuiLoopForWindow(HWND hwnd, const ViewContext& context);
void UnlockGuiLoopForWindow(HWND hwnd, const ViewContext& context);

// Sets one media variable of the window's document (logged at Trace).
void SetWindowMediaVar(HWND hwnd, const std::wstring& name, const std::wstring& value);

}  // namespace GuiFramework
