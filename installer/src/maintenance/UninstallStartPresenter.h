#pragma once

#include "IUninstallStartView.h"
#include "WindowPresenter.h"

namespace VeldInstaller {

class UninstallStartPresenter : public WindowPresenter<IUninstallStartView> {};

}  // namespace VeldInstaller
