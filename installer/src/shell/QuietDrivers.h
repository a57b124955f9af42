// The drivers of the runs without a user interface.
#pragma once

namespace VeldInstaller {

// "/quiet": statistics, the refusal checks, a quiet self-update, then the silent installation.
int RunSilentInstall();
// "/check-updates" (the scheduled task): starts the self-update chain when update checks are
// allowed and a newer installer exists.
int CheckAndUpdateInstaller();

}  // namespace VeldInstaller
