// The process entry: which way this run takes, and the order in which the process-wide
// services are set up and torn down.
#pragma once

#include <winsim/windows.h>

// The process's entry; its result is the process exit code.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int show);

namespace VeldInstaller {

// true when another process holds the single-instance mutex (or it cannot be created); false
// when this process now owns it, until the process ends.
bool IsPreviousInstanceExists();

}  // namespace VeldInstaller
