#pragma once

#include "MsiCustomError.h"

namespace MSIInstaller {

// Windows Installer's warning message.
class MsiCustomError_Warning : public MsiCustomError {
 public:
  explicit MsiCustomError_Warning(const std::string& text) : MsiCustomError(16206, text) {}
};

}  // namespace MSIInstaller
