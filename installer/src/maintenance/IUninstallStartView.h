/*
 * Page interface of the uninstall start, with no calls of its own.
 */
#pragma once

namespace VeldInstaller {

class IUninstallStartView {
 public:
  virtual ~IUninstallStartView() = default;
};

}  // namespace VeldInstaller
