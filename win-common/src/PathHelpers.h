// The path and folder of a loaded module, and the long form of the temporary folder.
#pragma once

#include <winsim/base.h>
#include <winsim/filesystem.h>

#include <functional>
#include <string>

namespace WinCommon {
namespace PathHelpers {

// The whole of a name that read writes into a buffer of the given size, as GetModuleFileNameW
// and GetModuleFileNameExW do: a cut name fills the buffer (or all of it but the last place),
// so the buffer grows until the name leaves room, however deep its folder. Empty when read
// fails (returns 0).
std::wstring ReadWholeName(const std::function<DWORD(wchar_t* buffer, DWORD size)>& read);

// A null module means the executable. Throws WinCommon::Exception when the system has no name.
winsim::filesystem::path GetModuleFilePath(HINSTANCE module);
// The module's folder: "C:\dir" for C:\dir\x.exe, "C:\" for a module in the root.
winsim::filesystem::path GetModuleDirPath(HINSTANCE module);
// The temporary folder in its long form (its trailing separator kept), or empty.
std::wstring GetTempDirPath();

}  // namespace PathHelpers
}  // namespace WinCommon
