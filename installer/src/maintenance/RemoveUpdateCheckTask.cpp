#include "RemoveUpdateCheckTask.h"

#include "ComInitializer.h"

#include <winsim/com.h>
#include "Log.h"
#include "Scheduler.h"

namespace VeldInstaller {

bool RemoveUpdateCheckTask() {
  try {
    WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
    return RemoveTask();
  } catch (const std::exception& e) {
    LOG_RECORD_F(Log::Level::Error, L"inst", "RemoveTask") << e.what();
  } catch (...) {
    LOG_RECORD_F(Log::Level::Error, L"inst", "RemoveTask") << "Unknown error!";
  }
  return false;
}

}  // namespace VeldInstaller
