// The drivers of the runs without a user interface.
#pragma once

namespace VeldInstaller {

class SignatureCheckAhead;

// "/quiet": statistics, the refusal checks, a quiet self-update, then the silent installation.
// selfCheck, when given, is the check of the installer's own signature started at the process's
// start: the refusal checks wait for it and then find its verdict.
int RunSilentInstall(SignatureCheckAhead* selfCheck = nullptr);
// "/check-updates" (the scheduled task): starts the self-update chain when update checks are
// allowed and a newer installer exists.
int CheckAndUpdateInstaller();

}  // namespace VeldInstaller
