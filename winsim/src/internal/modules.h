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

// Releases one load of a library that LoadLibraryW mapped; false for any other handle.
bool FreeHostLibrary(HMODULE module);

}  // namespace winsim::detail
