#include "DownloadProgress.h"

namespace VeldInstaller {

void DownloadProgress::Report(Action::ActionID_t id, unsigned percent, double done, double total) {
  IInstallView* view = m_View.load();
  if (!view) return;
  Action action;
  action.id = id;
  action.downloadPercent = percent;
  action.done = done > 0 ? static_cast<uint64_t>(done) : 0;
  action.total = total > 0 ? static_cast<uint64_t>(total) : 0;
  view->SetCurrentModeLabel(action);
}

}  // namespace VeldInstaller
