// The first page of an installed, current product: Repair, Modify and Remove.
#pragma once

#include "FrameView.h"
#include "IUninstallWelcomeView.h"
#include "UninstallWelcomePresenter.h"

namespace VeldInstaller {

class UninstallWelcomeView : public FrameView<UninstallWelcomePresenter>, public IUninstallWelcomeView {
 public:
  UninstallWelcomeView(const std::wstring& pagePath, GuiFramework::ViewContext context);
  void OnShow() override;
  bool OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;
};

}  // namespace VeldInstaller
