// The product's integration with the desktop as the installed product has it: the uninstall
// entry pointing at the installed copy, the shortcuts and the post-install defaults.
#pragma once

#include "IProductIntegration.h"

namespace VeldInstaller {

class DesktopIntegration : public IProductIntegration {
 public:
  void AddApplication(bool flag) override;
  void CreateDesktopShortcut() override;
  void CreateQuickLaunchShortcut() override;
  void ExecDefaultSettings() override;
};

}  // namespace VeldInstaller
