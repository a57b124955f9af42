#include "OptionalOfferConsentView.h"

#include "IRevorWrapper.h"
#include "ViewHolderImpl.h"

namespace VeldInstaller {

OptionalOfferConsentView::OptionalOfferConsentView(const std::wstring& pagePath,
                                                   const GuiFramework::ViewContext& context)
    : FrameView(pagePath, context) {
  m_Presenter->SetPageView(this);
}

OptionalOfferConsentView::~OptionalOfferConsentView() { m_Presenter->SetPageView(nullptr); }

void OptionalOfferConsentView::OnFrameLoaded() { m_Presenter->SetPageView(this); }

bool OptionalOfferConsentView::OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) {
  // One mouse click brings a press and a click: acting on both would go back twice or queue
  // the installation twice, so only the click counts.
  if (params->cmd != BUTTON_CLICK && params->cmd != HYPERLINK_CLICK) return false;
  cppQuery::ElementSet source(params->heTarget ? params->heTarget : he);
  ViewHolderImpl& holder = ViewHolderImpl::Instance();
  if (source.Matches("#back")) {
    holder.ShowView(holder.GetPreviousPage(), false);
    return true;
  }
  if (source.Matches("#next")) {
    ShowRevorNextOfferPage();
    return true;
  }
  if (source.Matches("#decline")) {
    GetRevorWrapper().SetOfferResolved();
    holder.GoInstall("optional-offer-consent.htm");
    return true;
  }
  return false;
}

void ShowRevorNextOfferPage() {
  GetRevorWrapper().OnConsentAccepted();
  ViewHolderImpl::Instance().ShowView("revor-next-offer.htm", true);
}

}  // namespace VeldInstaller
