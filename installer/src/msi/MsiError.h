// A Windows Installer or msiexec result; a code of 0 is read from the message.
#pragma once

#include "MsiBaseException.h"

namespace MSIInstaller {

class MsiError : public MsiBaseException {
 public:
  MsiError(int32_t code, const std::string& message);
};

// The code a message names: the Windows error it spells, else its first number, else 0.
int32_t MsiErrorTextToCode(const std::string& message);

}  // namespace MSIInstaller
