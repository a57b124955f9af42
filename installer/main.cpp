// The process entry of the installer; wWinMain itself lives with the shell.
#include "CrashHandler.h"
#include "DelayLoadHook.h"
#include "InstallerEntry.h"

#include <winsim/delayimp.h>
#include <winsim/entry.h>

// Armed before wWinMain runs; released by the run time's exit processing.
static const bool g_crashHandlerArmed = VeldInstaller::ArmCrashHandler();

// The system libraries loaded on first use rather than at start; the rest are bound at load time.
WINSIM_DELAYLOAD_LIBRARIES("CRYPT32.dll", "WINTRUST.dll", "WINHTTP.dll", "USER32.dll", "GDI32.dll", "COMDLG32.dll",
                           "ADVAPI32.dll", "SHELL32.dll", "ole32.dll", "OLEAUT32.dll", "SHLWAPI.dll", "urlmon.dll",
                           "WS2_32.dll", "dbghelp.dll", "WINMM.dll", "WININET.dll", "bcrypt.dll", "OLEACC.dll",
                           "COMCTL32.dll", "IMM32.dll");
extern "C" const PfnDliHook __pfnDliNotifyHook2 = VeldInstaller::DelayLoadHook;

WINSIM_WINMAIN_ENTRY(32)
