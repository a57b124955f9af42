#include "WinException.h"

#include <winsim/errors.h>

#include <boost/exception/get_error_info.hpp>

namespace WinCommon {

std::string FormatErrorCode(DWORD code) {
  std::string text = std::to_string(code);
  if (code == 0) return text;
  LPSTR buffer = nullptr;
  DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
                                nullptr, code, 1033, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
  if (length != 0 && buffer) text.assign(buffer, length);
  if (buffer) LocalFree(buffer);
  return text;
}

}  // namespace WinCommon

std::string GetWinCommonErrorMessage(const WinCommon::Exception& e) {
  if (const std::string* text = boost::get_error_info<WinCommon::error_message_>(e)) return *text;
  return std::string();
}
