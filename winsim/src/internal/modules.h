// Module handles of the running process, for the areas that look into modules (resources, GetProcAddress).
#pragma once

#include "winsim/base.h"

#include <string>

namespace winsim::detail {

// GetModuleHandleW(NULL): the running image.
inline HMODULE ImageModule() { return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x00400000)); }
// System libraries that exist only as names here; their functions are answered by winsim.
inline HMODULE NtdllModule() { return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x77000000)); }
inline HMODULE Kernel32Module() { return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x76000000)); }

// "ntdll.dll", "kernel32.dll", the image's file name; empty for an unknown handle.
std::wstring ModuleFileName(HMODULE module);

// Releases one load of a library that LoadLibraryW loaded; false for any other handle.
bool FreeHostLibrary(HMODULE module);

// The file name of a system library's handle ("user32.dll"), empty for any other.
std::wstring SystemLibraryName(HMODULE module);
// A loaded module of that file name, null when there is none.
HMODULE LoadedModuleNamed(const std::wstring& name);
// LoadLibraryW's search, with LoadLibraryEx's search flags (0: the process's default).
constexpr DWORD kLoadLibrarySearchFlags = 0x00000200 | 0x00000400 | 0x00000800 | 0x00001000 | 0x00000100;
HMODULE LoadLibrarySearching(const std::wstring& fileName, DWORD flags);

}  // namespace winsim::detail
