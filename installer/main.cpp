// The process entry of the installer; wWinMain itself lives with the shell.
#include "CrashHandler.h"
#include "InstallerEntry.h"

#include <winsim/entry.h>

// Armed before wWinMain runs; released by the run time's exit processing.
static const bool g_crashHandlerArmed = VeldInstaller::ArmCrashHandler();

WINSIM_WINMAIN_ENTRY(32)
