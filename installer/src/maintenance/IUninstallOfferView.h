/*
 * Page interface of the uninstall offer, with no calls of its own.
 */
#pragma once

namespace VeldInstaller {

class IUninstallOfferView {
 public:
  virtual ~IUninstallOfferView() = default;
};

}  // namespace VeldInstaller
