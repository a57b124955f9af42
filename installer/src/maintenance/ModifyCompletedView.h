// The page that ends a successful run: RUN TARN PDF starts the application again and closes
// the installer.
#pragma once

#include "FrameView.h"
#include "IModifyCompletedView.h"
#include "ModifyCompletedPresenter.h"

namespace VeldInstaller {

class ModifyCompletedView : public FrameView<ModifyCompletedPresenter>, public IModifyCompletedView {
 public:
  ModifyCompletedView(const std::wstring& pagePath, GuiFramework::ViewContext context);
  bool OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;
};

}  // namespace VeldInstaller
