#include "DelayLoadHook.h"

#include <winsim/windows.h>

#include <atomic>

namespace VeldInstaller {

FARPROC WINAPI DelayLoadHook(unsigned notify, PDelayLoadInfo info) {
  if (notify != dliNotePreLoadLibrary || !info || !info->szDll) return nullptr;
  // Where the system lacks the call, each load still names the system folder itself.
  static std::atomic<bool> systemFolderOnly{false};
  if (!systemFolderOnly) {
    using SetDirectories = BOOL(WINAPI*)(DWORD);
    if (HMODULE kernel32 = GetModuleHandleW(L"Kernel32.dll"))
      if (auto set = reinterpret_cast<SetDirectories>(GetProcAddress(kernel32, "SetDefaultDllDirectories")))
        if (set(LOAD_LIBRARY_SEARCH_SYSTEM32)) systemFolderOnly = true;
  }
  return reinterpret_cast<FARPROC>(LoadLibraryExA(info->szDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace VeldInstaller
