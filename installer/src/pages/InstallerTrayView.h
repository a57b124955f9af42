// The installer's notification-area icon: a left click brings the run back while the main window
// is hidden.
#pragma once

#include "TrayView.h"

namespace VeldInstaller {

class InstallerTrayView : public GuiFramework::TrayView {
 public:
  explicit InstallerTrayView(const GuiFramework::ViewContext& context) : TrayView(context) {}

  void OnIconMessage(LPARAM mouseMessage) override { OnTrayMessage(mouseMessage); }
  virtual void OnTrayMessage(LPARAM mouseMessage);
  // Takes the icon away and shows the main window again; the icon's test is over.
  virtual void Restore();
  // Set by the main window's close road under "/tray-icon-test".
  void SetTrayTest(bool on) { trayTest_ = on; }
  bool IsTrayTest() const { return trayTest_; }

 private:
  bool trayTest_ = false;
};

}  // namespace VeldInstaller
