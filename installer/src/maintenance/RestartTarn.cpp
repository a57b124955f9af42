#include "RestartTarn.h"

#include "ComInitializer.h"
#include "FeatureMaker.h"
#include "Log.h"
#include "MainFramePopups.h"
#include "RunningAppChecker.h"

namespace VeldInstaller {

int RestartTarn() {
  LOG_RECORD(Log::Level::Info, L"inst") << "Restart current app ...";
  DWORD processId = 0;
  // A product that is not running is not started over COM only to be asked to close.
  if (RunningAppChecker::IsTarnAppRunning(processId)) {
    WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
    // Its documents are saved by the careful close; only the user's FORCE CLOSE loses them.
    if (StopUserApps([] { return ShowForceClosePopup(); })) return 1;
    if (RunningAppChecker::IsTarnAppRunning(processId)) return 1;
  }
  LOG_RECORD(Log::Level::Info, L"inst") << "Run application ...";
  RunApplication();
  return 0;
}

}  // namespace VeldInstaller
