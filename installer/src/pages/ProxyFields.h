// The rules of the proxy page's fields.
#pragma once

#include <string>

namespace VeldInstaller {

// Four numbers 0 to 255 separated by dots; leading zeros allowed (010.000.000.001).
bool IsValidIPv4(const std::wstring& text);
// 1 to 65535, or a lone 0; read as the standard conversion reads a decimal number.
bool IsValidPort(const std::wstring& text);
// "10.0.0.1" -> "010.000.000.001", the form the masked address field shows; text that is not
// four numbers between single separators stays as it is.
void FormatMaskedIPv4(std::string& text);

}  // namespace VeldInstaller
