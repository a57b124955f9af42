/*
 * Binds the common window presenter to the completed page's interface, adding nothing.
 */
#pragma once

#include "IModifyCompletedView.h"
#include "WindowPresenter.h"

namespace VeldInstaller {

class ModifyCompletedPresenter : public WindowPresenter<IModifyCompletedView> {};

}  // namespace VeldInstaller
