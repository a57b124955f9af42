#include "QuietDrivers.h"

#include "CommandLineArgs.h"
#include "IUpdater.h"
#include "InstallerExitCode.h"
#include "Log.h"
#include "OptionsImpl.h"
#include "ScopeGuard.h"
#include "StatImpl.h"

#include <exception>

namespace VeldInstaller {

int CheckAndUpdateInstaller() {
  int result = Unknown;
  try {
    if ((Options::OptionsImpl::Instance().GetAppFlags() & 0x400) != 0 &&
        GetUpdater().IsNewVersionAvailable(false)) {
      ScopeGuard release([] { ReleaseUpdateMutex(); });
      if (!TryRunUpdate()) {
        LOG_RECORD(Log::Level::Warning, L"inst") << "Update already run, exit";
        result = InstallerAlreadyLaunched;
      } else {
        StatImpl::Instance().InitStatistics(13, CommandLineArgs::Instance().GetArguments());
        StatImpl::Instance().WaitForInit();
        // The scheduled run is the one that comes when no user does: it delivers what earlier
        // runs could not.
        StatImpl::Instance().ResendStatistics();
        GetUpdater().BeginUpdateInstaller(L"/installer-update");
        result = Success;
      }
    }
  } catch (const UpdateError& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << e.Technical();
    StatImpl::Instance().SetInstallerError(e.Technical(), UpdateInstallerFail);
    result = UpdateInstallerFail;
  } catch (...) {
    StatImpl::Instance().SetInstallerError(L"Update installer unknown error.", UpdateInstallerFail);
    LOG_RECORD(Log::Level::Error, L"inst") << "Update installer unknown error.";
    result = UpdateInstallerFail;
  }
  // The usual run finds nothing newer and starts no analytics: it still delivers what earlier
  // runs stored and could not send.
  if (!StatImpl::IsRunning()) StatImpl::Instance().ResendStoredStatistics();
  StatImpl::Instance().Send(true);
  return result;
}

}  // namespace VeldInstaller
