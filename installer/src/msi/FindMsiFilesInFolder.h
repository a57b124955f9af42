#pragma once

#include "FileVersion.h"

#include <map>
#include <string>

namespace VeldInstaller {
// Adds every "*.msi" of the folder under the version its file name carries; unchecked.
void FindMsiFilesInFolder(const std::wstring& folder, std::multimap<Config::FileVersion, std::wstring>& files);
}  // namespace VeldInstaller
