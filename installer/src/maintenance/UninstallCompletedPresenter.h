#pragma once

#include "IUninstallCompletedView.h"
#include "WindowPresenter.h"

#include <string>
#include <vector>

namespace VeldInstaller {

class UninstallCompletedPresenter : public WindowPresenter<IUninstallCompletedView> {
 public:
  // Opens the product's "Uninstall" web page unless the product's settings name more than
  // one edition (value names "...#N" with different N, or one N other than 1).
  void OpenUninstallPage();
  static bool ShouldOpenUninstallPage(const std::vector<std::wstring>& settingNames);
};

}  // namespace VeldInstaller
