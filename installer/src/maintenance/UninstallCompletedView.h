// The page after a complete removal: FINISH hides the window, may open the product's
// "Uninstall" web page, and closes the installer.
#pragma once

#include "FrameView.h"
#include "IUninstallCompletedView.h"
#include "UninstallCompletedPresenter.h"

namespace VeldInstaller {

class UninstallCompletedView : public FrameView<UninstallCompletedPresenter>, public IUninstallCompletedView {
 public:
  UninstallCompletedView(const std::wstring& pagePath, GuiFramework::ViewContext context);
  bool OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;
  void OpenUninstallPageIfRemoving();
};

}  // namespace VeldInstaller
