#pragma once

#include "ViewContext.h"

#include <string>

namespace GuiFramework {

class IView {
 public:
  virtual HWND GetHwnd() = 0;
  virtual void SetMediaVars(const std::wstring& name, const std::wstring& value) = 0;
  virtual ViewContext GetContext() = 0;
  virtual void OnShow() = 0;
  virtual void AdjustLayout() = 0;
  virtual bool OnClose() = 0;
  virtual ~IView() = default;
};

}  // namespace GuiFramework
