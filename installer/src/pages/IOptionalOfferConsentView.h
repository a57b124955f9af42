#pragma once

namespace VeldInstaller {

class IOptionalOfferConsentView {
 public:
  virtual ~IOptionalOfferConsentView() = default;
};

}  // namespace VeldInstaller
