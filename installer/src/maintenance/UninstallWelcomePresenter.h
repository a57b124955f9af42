/*
 * Takes the Repair, Modify and Remove clicks that UninstallWelcomeView::OnEvent matches by element
 * id.
 */
#pragma once

#include "IUninstallWelcomeView.h"
#include "WindowPresenter.h"

namespace VeldInstaller {

class UninstallWelcomePresenter : public WindowPresenter<IUninstallWelcomeView> {
 public:
  void OnRemove();
  void OnModify();
  void OnRepair();
};

}  // namespace VeldInstaller
