// The progress page of the repair: showing it starts the run, CANCEL stops it, and the run's
// worker sets its status text, its bar and its last page from its own thread.
#pragma once

#include "IRepairProgressView.h"
#include "MaintenanceProgressView.h"
#include "RepairProgressPresenter.h"

namespace VeldInstaller {

class RepairProgressView : public MaintenanceProgressView<RepairProgressPresenter, IRepairProgressView> {
 public:
  using MaintenanceProgressView::MaintenanceProgressView;
  // Also the main window's stop while this page is shown.
  void Stop() override;

 protected:
  void OnCancel() override { Stop(); }
};

}  // namespace VeldInstaller
