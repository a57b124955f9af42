// msiexec.exe ended with a failure (or, with 0, could not be started).
#pragma once

#include "MsiError.h"

#include <boost/format.hpp>

namespace MSIInstaller {

class MsiExecError : public MsiError {
 public:
  explicit MsiExecError(int32_t exitCode)
      : MsiError(exitCode, (boost::format("msiexec.exe returned %1%.") % exitCode).str()) {}
};

}  // namespace MSIInstaller
