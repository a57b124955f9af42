// A composite window that remembers the page it showed last and counts clicks on its own
// controls (the pages count theirs).
#pragma once

#include "HtmlCompositeView.h"

#include <memory>
#include <mutex>

namespace VeldInstaller {

class BaseCompositeView : public GuiFramework::HtmlCompositeView {
 public:
  BaseCompositeView(const std::wstring& pagePath, const GuiFramework::ViewContext& context)
      : HtmlCompositeView(pagePath, context) {}
  void ShowView(std::shared_ptr<GuiFramework::HtmlFrameView> view) override;
  bool HandleEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;
  std::shared_ptr<GuiFramework::HtmlFrameView> GetLastView() const;

 private:
  mutable std::mutex lastLock_;
  std::weak_ptr<GuiFramework::HtmlFrameView> lastView_;
};

}  // namespace VeldInstaller
