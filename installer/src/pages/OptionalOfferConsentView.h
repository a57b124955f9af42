// "optional-offer-consent.htm": whether partner offers may be presented at all.
#pragma once

#include "FrameView.h"
#include "IOptionalOfferConsentView.h"
#include "OptionalOfferConsentPresenter.h"

namespace VeldInstaller {

class OptionalOfferConsentView : public FrameView<OptionalOfferConsentPresenter>, public IOptionalOfferConsentView {
 public:
  OptionalOfferConsentView(const std::wstring& pagePath, const GuiFramework::ViewContext& context);
  ~OptionalOfferConsentView() override;

  void OnShow() override { FrameView::OnShow(); }
  void OnFrameLoaded() override;
  bool OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;
};

// The consent's accept: the offer page, with the offer still unanswered.
void ShowRevorNextOfferPage();

}  // namespace VeldInstaller
