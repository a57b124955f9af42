/*
 * Page interface of the uninstall welcome, with no calls of its own.
 */
#pragma once

namespace VeldInstaller {

class IUninstallWelcomeView {
 public:
  virtual ~IUninstallWelcomeView() = default;
};

}  // namespace VeldInstaller
