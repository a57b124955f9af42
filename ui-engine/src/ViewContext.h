#pragma once

#include "HtmlGuiLoop.h"
#include "ILocalizer.h"
#include "IStorage.h"

#include <winsim/winuser.h>

#include <boost/shared_ptr.hpp>

#include <memory>

namespace GuiFramework {

class IHtmlLocalizer;

struct ViewContext {
  HINSTANCE instance = nullptr;
  std::shared_ptr<IGuiLoop> guiLoop;
  std::shared_ptr<IStorage> storage;
  HICON icon = nullptr;
  HCURSOR cursor = nullptr;
  HICON smallIcon = nullptr;
  std::shared_ptr<ILocalizer> localizer;
  boost::shared_ptr<IHtmlLocalizer> htmlLocalizer;
};

}  // namespace GuiFramework
