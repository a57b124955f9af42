#pragma once

#include "IRepairCompletedView.h"
#include "WindowPresenter.h"

namespace VeldInstaller {

class RepairCompletedPresenter : public WindowPresenter<IRepairCompletedView> {};

}  // namespace VeldInstaller
