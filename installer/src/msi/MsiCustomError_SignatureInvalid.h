/*
 * Reports a failed signature check under code 16201, whether the installer or a module failed it.
 */
#pragma once

#include "MsiCustomError.h"

namespace MSIInstaller {

class MsiCustomError_SignatureInvalid : public MsiCustomError {
 public:
  // Both flags change only the text: (false, true) gives "Silent installation process was
  // interrupted. Module signature is invalid."
  MsiCustomError_SignatureInvalid(bool installerSignature, bool silent)
      : MsiCustomError(16201, std::string(silent ? "Silent installation process was interrupted. "
                                                 : "The installation process was interrupted. ") +
                                  (installerSignature ? "Installer signature is invalid."
                                                      : "Module signature is invalid.")) {}
};

}  // namespace MSIInstaller
