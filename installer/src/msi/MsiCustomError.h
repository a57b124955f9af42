// A refusal by the installer's own checks, with an installer-defined code (16201-16210).
#pragma once

#include "MsiError.h"

namespace MSIInstaller {

class MsiCustomError : public MsiError {
 public:
  MsiCustomError(int32_t code, const std::string& message) : MsiError(code, message) {}
};

}  // namespace MSIInstaller
