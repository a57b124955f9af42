// The path and folder of a loaded module, and the long form of the temporary folder.
#pragma once

#include <winsim/base.h>
#include <winsim/filesystem.h>

#include <string>

namespace WinCommon {
namespace PathHelpers {

// A null module means the executable. Throws WinCommon::Exception when the system has no name.
winsim::filesystem::path GetModuleFilePath(HINSTANCE module);
// The module's folder: "C:\dir" for C:\dir\x.exe, "C:\" for a module in the root.
winsim::filesystem::path GetModuleDirPath(HINSTANCE module);
// The temporary folder in its long form (its trailing separator kept), or empty.
std::wstring GetTempDirPath();

}  // namespace PathHelpers
}  // namespace WinCommon
