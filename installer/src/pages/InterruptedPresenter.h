#pragma once

#include "IInterruptedView.h"
#include "WindowPresenter.h"

namespace VeldInstaller {

class InterruptedPresenter : public WindowPresenter<IInterruptedView> {
 public:
  // Starts the product again when it ran before the installer, then ends the installer.
  void OnFinish();
};

}  // namespace VeldInstaller
