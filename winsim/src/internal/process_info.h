// What the machine can tell of another of its processes.
#pragma once

#include "winsim/base.h"

#include <optional>
#include <string>

namespace winsim::detail {

// The Windows command line of a process: as its parent passed it to CreateProcessW, or made from
// its Linux arguments for a process started from Linux. nullopt when it cannot be read.
std::optional<std::wstring> ProcessCommandLine(DWORD pid);

}  // namespace winsim::detail
