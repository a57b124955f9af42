// A confirmation of the removal: CANCEL goes back to the first page, NEXT starts the removal.
#pragma once

#include "FrameView.h"
#include "IUninstallOfferView.h"
#include "UninstallOfferPresenter.h"

namespace VeldInstaller {

class UninstallOfferView : public FrameView<UninstallOfferPresenter>, public IUninstallOfferView {
 public:
  UninstallOfferView(const std::wstring& pagePath, GuiFramework::ViewContext context);
  bool OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;
};

}  // namespace VeldInstaller
