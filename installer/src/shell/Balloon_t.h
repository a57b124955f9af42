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

namespace VeldInstaller {

// The kind's name for the log; empty for a value outside the enumeration.
inline const char* BalloonTypeName(Balloon_t kind) {
  switch (kind) {
    case Balloon_t::Progress: return "Progress";
    case Balloon_t::GoInBackground: return "GoInBackground";
    case Balloon_t::AutoUpdate: return "AutoUpdate";
    case Balloon_t::Interrupted: return "Interrupted";
    case Balloon_t::Failed: return "Failed";
    case Balloon_t::Completed: return "Completed";
  }
  return "";
}

}  // namespace VeldInstaller
