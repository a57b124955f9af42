#pragma once

#include "MsiCustomError.h"

namespace MSIInstaller {

// Windows Installer's out-of-disk-space message.
class MsiCustomError_NoSpace : public MsiCustomError {
 public:
  explicit MsiCustomError_NoSpace(const std::string& text) : MsiCustomError(16203, text) {}
};

}  // namespace MSIInstaller
