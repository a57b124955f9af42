#pragma once

#include <winsim/sciter.h>
#include <winsim/winuser.h>

namespace GuiFramework {

// Held by shared pointers made for the concrete class.
class IHtmlViewStrategy {
 public:
  virtual int GetPriority() = 0;
  virtual LRESULT FilterMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) = 0;
  virtual bool HandleMouse(HWND hwnd, HELEMENT he, MOUSE_PARAMS* params) = 0;
  virtual bool Attach(HWND hwnd) = 0;

 protected:
  ~IHtmlViewStrategy() = default;
};

class HtmlViewStrategyDummy : public IHtmlViewStrategy {
 public:
  int GetPriority() override { return 0; }
  LRESULT FilterMessage(HWND, UINT, WPARAM, LPARAM, bool&) override { return 0; }
  bool HandleMouse(HWND, HELEMENT, MOUSE_PARAMS*) override { return false; }
  bool Attach(HWND) override { return false; }
};

}  // namespace GuiFramework
