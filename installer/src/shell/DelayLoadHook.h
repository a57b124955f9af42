// The loader's notification hook for the system libraries the installer loads on first use.
#pragma once

#include <winsim/delayimp.h>

namespace VeldInstaller {

// Before a delay-loaded library is loaded: the process's library search is narrowed to the system
// folder (once that has worked), and the library is loaded from there; anything else: nothing.
FARPROC WINAPI DelayLoadHook(unsigned notify, PDelayLoadInfo info);

}  // namespace VeldInstaller
