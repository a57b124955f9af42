/*
 * Refuses a module that is already present at the same or a higher version, under code 16202.
 */
#pragma once

#include "MsiCustomError.h"

namespace MSIInstaller {

class MsiCustomError_AlreadyInstalled : public MsiCustomError {
 public:
  MsiCustomError_AlreadyInstalled()
      : MsiCustomError(16202, "Module has already been installed (the same or higher version).") {}
};

}  // namespace MSIInstaller
