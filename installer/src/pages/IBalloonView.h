// The tray balloon as its dialog sees it.
#pragma once

#include <winsim/base.h>

class IBalloonView {
 public:
  virtual HWND GetHwnd() = 0;
  virtual ~IBalloonView() = default;
};
