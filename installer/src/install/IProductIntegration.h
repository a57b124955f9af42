// What the installation asks of the product's integration with the desktop: the uninstall
// entry, the shortcuts and the defaults after a first installation. The install flow calls it
// through this interface so that the integration can be replaced (tests, the real one).
#pragma once

namespace VeldInstaller {

class IProductIntegration {
 public:
  virtual ~IProductIntegration() = default;
  // The product's uninstall entry and its "Uninstall" shortcut.
  virtual void AddApplication(bool flag) = 0;
  virtual void CreateDesktopShortcut() = 0;
  virtual void CreateQuickLaunchShortcut() = 0;
  // Shortcuts, the application's start and the post-install page, once per process.
  virtual void ExecDefaultSettings() = 0;
};

// The process's integration; one that only logs what it would do until another is set.
IProductIntegration& GetProductIntegration();
void SetProductIntegration(IProductIntegration* integration);

}  // namespace VeldInstaller
