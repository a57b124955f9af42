// The install page as the install presenter sees it.
#pragma once

#include "Action.h"

namespace VeldInstaller {

class IInstallView {
 public:
  virtual ~IInstallView() = default;
  // Shows a progress record in the tray balloon (through the main window).
  virtual void SetCurrentModeLabel(const Action& action) = 0;
  // Stops the page's run (the presenter's StopAll).
  virtual void Stop() = 0;
  // Closes the main window; callable from any thread (hands itself to the GUI thread).
  virtual void Close() = 0;
};

}  // namespace VeldInstaller
