#pragma once

namespace VeldInstaller {

class IRevorNextOfferView {
 public:
  virtual ~IRevorNextOfferView() = default;
};

}  // namespace VeldInstaller
