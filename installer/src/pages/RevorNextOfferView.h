// "revor-next-offer.htm": the partner's offer with its texts and picture, its legal text beside a
// check box, and the answer, which the offer wrapper keeps until the installation carries it out.
#pragma once

#include "FrameView.h"
#include "IRevorNextOfferView.h"
#include "RevorNextOfferPresenter.h"

#include <string>
#include <vector>

namespace VeldInstaller {

class RevorNextOfferView : public FrameView<RevorNextOfferPresenter>, public IRevorNextOfferView {
 public:
  RevorNextOfferView(const std::wstring& pagePath, const GuiFramework::ViewContext& context);
  ~RevorNextOfferView() override;

  void OnShow() override;
  bool OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;
  bool HandleEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params);
  void OnAccept();
  void OnDecline();
};

// The text fields of the offer, in the order they are filled.
const std::vector<std::string>& OfferFieldCodes();

// Writes the filled page beside the log file at Debug level and below.
void DumpOfferView(const std::wstring& html);

}  // namespace VeldInstaller
