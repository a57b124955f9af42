// A confirmation of the removal: CANCEL goes back to the first page, NEXT starts the removal.
#pragma once

#include "FrameView.h"
#include "IUninstallStartView.h"
#include "UninstallStartPresenter.h"

namespace VeldInstaller {

class UninstallStartView : public FrameView<UninstallStartPresenter>, public IUninstallStartView {
 public:
  UninstallStartView(const std::wstring& pagePath, GuiFramework::ViewContext context);
  bool OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;
};

}  // namespace VeldInstaller
