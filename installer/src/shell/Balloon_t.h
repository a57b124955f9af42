// The kinds of the tray balloon.
#pragma once

#include <cstdint>

namespace VeldInstaller {

enum class Balloon_t : uint32_t {
  Progress = 0,
  GoInBackground = 1,
  AutoUpdate = 2,
  Interrupted = 3,
  Failed = 4,
  Completed = 5,
};

}  // namespace VeldInstaller
