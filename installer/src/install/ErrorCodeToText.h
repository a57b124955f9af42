// User texts of the transfer, HTTP, download and installer error codes.
#pragma once

#include <cstdint>
#include <string>

namespace VeldInstaller {

// True when the code has a text; `text` is written only then.
bool ErrorCodeToText(std::wstring& text, uint64_t code);
// The text of the code, empty when it has none.
std::wstring ErrorCodeToText(uint64_t code);
bool CurlErrorText(std::wstring& text, uint64_t code);
bool HttpStatusText(uint64_t code, std::wstring& text);

}  // namespace VeldInstaller
