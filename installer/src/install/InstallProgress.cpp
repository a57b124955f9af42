#include "InstallProgress.h"

namespace VeldInstaller {

void InstallProgress::Report(Action::ActionID_t id, int32_t percent) {
  IInstallView* view = m_View.load();
  if (!view) return;
  Action action;
  action.id = id;
  action.installPercent = percent < 0 ? 0u : percent > 100 ? 100u : static_cast<unsigned>(percent);
  view->SetCurrentModeLabel(action);
}

}  // namespace VeldInstaller
