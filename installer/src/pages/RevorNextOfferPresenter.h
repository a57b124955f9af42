#pragma once

#include "IRevorNextOfferView.h"
#include "WindowPresenter.h"

namespace VeldInstaller {

class RevorNextOfferPresenter : public WindowPresenter<IRevorNextOfferView> {};

}  // namespace VeldInstaller
