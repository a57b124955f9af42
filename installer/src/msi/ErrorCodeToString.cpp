#include "ErrorCodeToString.h"

#include "ProcUtil.h"

namespace VeldInstaller {

// The decimal number is set first, so code 0 gives "0" without a lookup.
std::string ErrorCodeToString(uint32_t code) {
  std::string text = std::to_string(code);
  if (code != 0) ProcUtil::GetWin32ErrorText(code, text);
  return text;
}

}  // namespace VeldInstaller
