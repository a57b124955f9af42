// The hook a program that defines none has: none. Weak, and apart from its reader, so that the
// program's own definition is the one read.
#include "winsim/delayimp.h"

extern "C" __attribute__((weak)) const PfnDliHook __pfnDliNotifyHook2 = nullptr;
