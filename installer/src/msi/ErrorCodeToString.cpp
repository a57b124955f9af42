#include "ErrorCodeToString.h"

#include <winsim/windows.h>

namespace VeldInstaller {

namespace {
// Stands in for the platform layer's process utilities until they are here.
bool GetWin32ErrorText(uint32_t code, std::string& text) {
  char buffer[1024] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 1033,
                                 buffer, sizeof(buffer), nullptr);
  if (n == 0) return false;
  std::string message(buffer, n);
  const char* blanks = " \t\r\n";
  const auto first = message.find_first_not_of(blanks);
  if (first == std::string::npos) return false;
  text = message.substr(first, message.find_last_not_of(blanks) - first + 1);
  return true;
}
}  // namespace

std::string ErrorCodeToString(uint32_t code) {
  std::string text = std::to_string(code);
  if (code != 0) GetWin32ErrorText(code, text);
  return text;
}

}  // namespace VeldInstaller
