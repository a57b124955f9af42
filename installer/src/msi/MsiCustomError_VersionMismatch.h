/*
 * Carries the fixed code 16204; as it is not 0, the text is not searched for one.
 */
#pragma once

#include "MsiCustomError.h"

namespace MSIInstaller {

class MsiCustomError_VersionMismatch : public MsiCustomError {
 public:
  MsiCustomError_VersionMismatch() : MsiCustomError(16204, "Version doesn't match.") {}
};

}  // namespace MSIInstaller
