#pragma once

#include "IDetailErrorView.h"
#include "WindowPresenter.h"

namespace VeldInstaller {

class DetailErrorPresenter : public WindowPresenter<IDetailErrorView> {};

}  // namespace VeldInstaller
