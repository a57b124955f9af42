#pragma once

#include <cstdint>
#include <string>

namespace VeldInstaller {
// The system's English message for a Windows error code, or its unsigned decimal number.
std::string ErrorCodeToString(uint32_t code);
}  // namespace VeldInstaller
