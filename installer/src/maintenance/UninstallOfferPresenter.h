#pragma once

#include "IUninstallOfferView.h"
#include "WindowPresenter.h"

namespace VeldInstaller {

class UninstallOfferPresenter : public WindowPresenter<IUninstallOfferView> {
 public:
  // The link carries the installed main module's version.
  void NavigateTo(LinkKind kind) override;
};

}  // namespace VeldInstaller
