// The mode of the run beyond the page shown.
#pragma once

#include <cstdint>

namespace VeldInstaller {
namespace Options {

enum ExtraMode_t : int32_t {
  None = 0,
  Remove = 1,
  Repair = 2,
  Modify = 3,
  Install = 4,
  Update = 5,
  InstallModules = 6,
  ErrorDetails = 7,
  AutoUpdate = 8,
};

}  // namespace Options
}  // namespace VeldInstaller
