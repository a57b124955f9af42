// What a failed module step of the repair or modify flow becomes: its result, the texts and
// code for analytics and the text for the error details page. Logs the failure.
#pragma once

#include "InstallerExitCode.h"

#include <cstdint>
#include <string>

namespace VeldInstaller {

struct ModuleStepError {
  InstallerExitCode result = InstallModuleFail;
  std::wstring errorText;
  int32_t errorCode = 0;
  // Empty when the error details page has nothing to show for it.
  std::wstring detailsText;

  // Classifies the exception in flight; call it inside a catch block. `verb` names the step in
  // the log ("repair", "install").
  static ModuleStepError FromCurrentException(const std::wstring& module, const std::wstring& packagePath,
                                              const char* verb, const char* function);
};

}  // namespace VeldInstaller
