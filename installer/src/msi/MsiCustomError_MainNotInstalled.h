/*
 * Carries the fixed code 16205 and text for a main module that is not installed.
 */
#pragma once

#include "MsiCustomError.h"

namespace MSIInstaller {

class MsiCustomError_MainNotInstalled : public MsiCustomError {
 public:
  MsiCustomError_MainNotInstalled() : MsiCustomError(16205, "Main module is not installed.") {}
};

}  // namespace MSIInstaller
