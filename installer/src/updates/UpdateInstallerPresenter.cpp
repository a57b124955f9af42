#include "UpdateInstallerPresenter.h"

#include "CommandLineArgs.h"
#include "CommonErrorPopup.h"
#include "DetachedWork.h"
#include "IUpdater.h"
#include "InstallerExitCode.h"
#include "Log.h"
#include "StatImpl.h"
#include "Updater.h"
#include "ViewHolderImpl.h"
#include "WebDownloader.h"

#include <memory>
#include <thread>

namespace VeldInstaller {

void UpdateInstallerPresenter::WriteDownloaderParam() {
  LOG_RECORD(Log::Level::Debug, L"inst") << "save origin downloader params ...";
  WebDownloader::Instance().SaveOriginDownloaderParams();
}

void UpdateInstallerPresenter::UpdateInstaller() {
  // The thread owns what it needs: the page may go while it closes the window. The end of the
  // run waits for it.
  std::thread([this, running = std::make_shared<DetachedWork::Scope>()] {
    try {
      LOG_RECORD_F(Log::Level::Debug, L"inst", "operator ()") << "UpdateInstallerPresenter::UpdateInstaller thread";
      WriteDownloaderParam();
      GetUpdater().EndUpdateInstaller();
      ViewHolderImpl::Instance().SetRunResult(Success);
    } catch (const UpdateError& e) {
      LOG_RECORD_F(Log::Level::Error, L"inst", "operator ()") << e.Technical();
      StatImpl::Instance().SetInstallerError(e.Technical(), UpdateInstallerFail);
      ViewHolderImpl::Instance().SetRunResult(UpdateInstallerFail);
      // The user's own request goes on without the update; only a run with none is told why it ends.
      if (!ContinueAfterRefusedUpdate(CommandLineArgs::Instance())) ShowCommonErrorPopup(e.UserText(), true, true);
    } catch (...) {
      LOG_RECORD_F(Log::Level::Error, L"inst", "operator ()") << "Update installer error.";
      StatImpl::Instance().SetInstallerError(L"Update installer error.", UpdateInstallerFail);
      ViewHolderImpl::Instance().SetRunResult(UpdateInstallerFail);
      ContinueAfterRefusedUpdate(CommandLineArgs::Instance());
    }
    if (std::shared_ptr<IMainFarme> frame = ViewHolderImpl::Instance().GetMainFrame()) frame->Close();
  }).detach();
}

}  // namespace VeldInstaller
