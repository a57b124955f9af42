// Before an update of the product: its tray and update-role processes are ended.
#pragma once

namespace VeldInstaller {

void RunTrayApp();

}  // namespace VeldInstaller
