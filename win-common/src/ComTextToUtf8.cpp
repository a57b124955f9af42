/*
 * Converts a COM error's description to UTF-8, turning an exception or a failed conversion into an
 * empty string.
 */
#include "ComTextToUtf8.h"

#include "Utf8Conversion.h"

namespace WinCommon {

std::string ComTextToUtf8(const _com_error& error) {
  try {
    const std::wstring description = error.Description();
    if (description.empty()) return std::string();
    WideToUtf8Holder text(description);
    return text.get() ? std::string(text.get(), text.length()) : std::string();
  } catch (...) {
    return std::string();
  }
}

}  // namespace WinCommon
