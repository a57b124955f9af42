#include "WindowsBitness.h"

#include <winsim/windows.h>

namespace VeldInstaller {

// Stands in for the platform layer's process utilities until they are here.
bool IsWindows64Bit() {
  static const bool is64 = [] {
    BOOL wow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
  }();
  return is64;
}

}  // namespace VeldInstaller
