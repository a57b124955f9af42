// Questions about package files and installed products.
#pragma once

#include "FileVersion.h"

#include <cstdint>
#include <string>

namespace VeldInstaller {

// The file exists and opens as an MSI database.
bool IsMsiPackageValid(const std::wstring& path);
// The package's ProductVersion; empty when it cannot be read.
std::wstring GetMsiPackageVersion(const std::wstring& path);
// The four-part version in the file-name part of a path.
bool ParseVersionString(const std::wstring& text, Config::FileVersion& version);
bool IsProductInstalled(const std::wstring& upgradeCode);
// A product of either upgrade code of the main module is installed.
bool IsMainModuleInstalled();
// The given version is newer than the installed product of the code.
bool IsProductOlderThan(const std::wstring& version, const std::wstring& upgradeCode);
// The module is installed with the package's version or a higher one.
bool CheckModuleVersion(int32_t moduleBit, const std::wstring& packagePath);

}  // namespace VeldInstaller
