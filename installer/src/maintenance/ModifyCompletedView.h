// The page that ends a successful run: RUN TARN PDF starts the application again and closes
// the installer.
#pragma once

#include "IModifyCompletedView.h"
#include "ModifyCompletedPresenter.h"
#include "RunTarnCompletedView.h"

namespace VeldInstaller {

class ModifyCompletedView : public RunTarnCompletedView<ModifyCompletedPresenter, IModifyCompletedView> {
 public:
  using RunTarnCompletedView::RunTarnCompletedView;
};

}  // namespace VeldInstaller
