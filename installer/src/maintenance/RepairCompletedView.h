// The page that ends a successful run: RUN TARN PDF starts the application again and closes
// the installer.
#pragma once

#include "FrameView.h"
#include "IRepairCompletedView.h"
#include "RepairCompletedPresenter.h"

namespace VeldInstaller {

class RepairCompletedView : public FrameView<RepairCompletedPresenter>, public IRepairCompletedView {
 public:
  RepairCompletedView(const std::wstring& pagePath, GuiFramework::ViewContext context);
  bool OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;
};

}  // namespace VeldInstaller
