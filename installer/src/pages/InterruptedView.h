// "interrupted.htm": the wizard was cancelled; "#finish" ends the installer.
#pragma once

#include "FrameView.h"
#include "IInterruptedView.h"
#include "InterruptedPresenter.h"

namespace VeldInstaller {

class InterruptedView : public FrameView<InterruptedPresenter>, public IInterruptedView {
 public:
  InterruptedView(const std::wstring& pagePath, const GuiFramework::ViewContext& context);
  ~InterruptedView() override;

  void OnShow() override;
  bool OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;

 private:
  // The page's own elements: the window holds the other pages' frames too.
  cppQuery::ElementSet Select(const char* selector) const { return RootElements().Find(selector); }
};

}  // namespace VeldInstaller
