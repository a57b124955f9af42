#include "UninstallProgressView.h"

namespace VeldInstaller {

void UninstallProgressView::HideCancel() {
  if (IsInvokeRequired()) {
    Invoke([this] { HideCancel(); });
    return;
  }
  RootElements().Find("#cancel").SetStyle("visibility", L"collapse");
}

void UninstallProgressView::Cancel() {
  m_Presenter->CancelRun();
  ShowPage("interrupted.htm");
}

}  // namespace VeldInstaller
