// The page that ends a successful run: RUN TARN PDF starts the application again and closes
// the installer.
#pragma once

#include "IRepairCompletedView.h"
#include "RepairCompletedPresenter.h"
#include "RunTarnCompletedView.h"

namespace VeldInstaller {

class RepairCompletedView : public RunTarnCompletedView<RepairCompletedPresenter, IRepairCompletedView> {
 public:
  using RunTarnCompletedView::RunTarnCompletedView;
};

}  // namespace VeldInstaller
