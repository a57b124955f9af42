// The progress page of the removal: showing it starts the run, CANCEL stops it, and the run's
// worker sets its status text, its bar and its last page from its own thread.
#pragma once

#include "IUninstallProgressView.h"
#include "MaintenanceProgressView.h"
#include "UninstallProgressPresenter.h"

namespace VeldInstaller {

class UninstallProgressView : public MaintenanceProgressView<UninstallProgressPresenter, IUninstallProgressView> {
 public:
  using MaintenanceProgressView::MaintenanceProgressView;
  void HideCancel() override;
  void Cancel() override;

 protected:
  void OnCancel() override { Cancel(); }
};

}  // namespace VeldInstaller
