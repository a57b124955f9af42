#include "RunTrayApp.h"

#include "RunningAppChecker.h"

namespace VeldInstaller {

void RunTrayApp() { CloseBackgroundInstances(); }

}  // namespace VeldInstaller
