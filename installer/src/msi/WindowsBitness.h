// Whether Windows itself is 64-bit (this 32-bit process runs under WOW64 then); kept after the
// first question.
#pragma once

namespace VeldInstaller {
bool IsWindows64Bit();
}  // namespace VeldInstaller
