#include "RunTrayApp.h"

#include "Log.h"

namespace VeldInstaller {

void RunTrayApp() {
  // Ending the application's tray and update-role processes comes with the product
  // integration; until then the request is only recorded.
  LOG_RECORD(Log::Level::Debug, L"inst") << "RunTrayApp";
}

}  // namespace VeldInstaller
