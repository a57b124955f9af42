// The presenter of the common error popup that the main window shows with its own options.
#pragma once

#include "CommonErrorPresenterBase.h"

namespace VeldInstaller {

class CommonErrorPresenter : public CommonErrorPresenterBase {
 public:
  using CommonErrorPresenterBase::CommonErrorPresenterBase;
};

}  // namespace VeldInstaller
