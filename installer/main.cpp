// The process entry of the installer; wWinMain itself lives with the shell.
#include "InstallerEntry.h"

#include <winsim/entry.h>

WINSIM_WINMAIN_ENTRY(32)
