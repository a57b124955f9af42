#include "RestartTarn.h"

#include "FeatureMaker.h"
#include "Log.h"
#include "RunningAppChecker.h"

namespace VeldInstaller {

int RestartTarn() {
  LOG_RECORD(Log::Level::Debug, L"inst") << "Restart current app ...";
  DWORD processId = 0;
  if (RunningAppChecker::IsTarnAppRunning(processId)) {
    RunningAppChecker::KillTarnApp();
    if (RunningAppChecker::IsTarnAppRunning(processId)) return 1;
  }
  LOG_RECORD(Log::Level::Debug, L"inst") << "Run application ...";
  RunApplication();
  return 0;
}

}  // namespace VeldInstaller
