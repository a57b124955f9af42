#pragma once

#include "IProxyView.h"
#include "WindowPresenter.h"

namespace VeldInstaller {

class ProxyPresenter : public WindowPresenter<IProxyView> {
 public:
  // Fills the page from the system's proxy settings, or says that there are none.
  void OnGetProxySettings();
};

}  // namespace VeldInstaller
