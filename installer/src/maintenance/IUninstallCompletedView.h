/*
 * Page interface of the completed removal, with no calls of its own.
 */
#pragma once

namespace VeldInstaller {

class IUninstallCompletedView {
 public:
  virtual ~IUninstallCompletedView() = default;
};

}  // namespace VeldInstaller
