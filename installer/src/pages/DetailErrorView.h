// "error-details.html": the error text each module's failed step left, and the end of the run.
#pragma once

#include "DetailErrorPresenter.h"
#include "FrameView.h"
#include "IDetailErrorView.h"

namespace VeldInstaller {

class DetailErrorView : public FrameView<DetailErrorPresenter>, public IDetailErrorView {
 public:
  DetailErrorView(const std::wstring& pagePath, const GuiFramework::ViewContext& context);
  ~DetailErrorView() override;

  void OnShow() override;
  bool OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;

 private:
  // The page's own elements: the window holds the other pages' frames too.
  cppQuery::ElementSet Select(const char* selector) const { return RootElements().Find(selector); }
};

}  // namespace VeldInstaller
