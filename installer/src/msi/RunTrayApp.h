// Before an update of the product: its tray and update-role processes are ended, and the
// options learn whether the product stays running.
#pragma once

namespace VeldInstaller {

void RunTrayApp();

}  // namespace VeldInstaller
