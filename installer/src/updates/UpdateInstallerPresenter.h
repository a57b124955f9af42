// The work behind "splash.htm" in the temporary copy of a self-update: download, check and
// start the newer installer on a worker thread, then close the main window.
#pragma once

#include "IUpdateInstallerView.h"
#include "WindowPresenter.h"

namespace VeldInstaller {

class UpdateInstallerPresenter : public WindowPresenter<IUpdateInstallerView> {
 public:
  // Starts the worker and returns at once; the worker ends the copy's run by closing the window.
  void UpdateInstaller();
  void WriteDownloaderParam();
};

}  // namespace VeldInstaller
