// The windows' optional view on an X display: a top-level visible window is also shown in an
// X window of its own, painted like its page, when a display is reachable and
// WINSIM_HEADLESS is not 1. Without a display the calls do nothing.
#pragma once

#include "winsim/winuser.h"

namespace winsim::user {

// The window was shown, hidden, moved, renamed or destroyed. May open the display.
void ViewStateChanged(HWND hwnd);
// The window's page changed: repaint it where it is shown. Never opens the display, since
// pages change far more often than windows appear.
void ViewPageChanged(HWND hwnd);

}  // namespace winsim::user
