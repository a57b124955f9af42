#pragma once

#include "IOptionalOfferConsentView.h"
#include "WindowPresenter.h"

namespace VeldInstaller {

class OptionalOfferConsentPresenter : public WindowPresenter<IOptionalOfferConsentView> {};

}  // namespace VeldInstaller
