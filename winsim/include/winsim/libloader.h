// Libraries of the process and their exports. The system libraries ("ntdll.dll", "kernel32.dll")
// are names only: their exports are winsim's functions, looked up by name.
#pragma once

#include "winsim/base.h"

// The generic function pointer: cast to the export's own type before the call.
typedef void(WINAPI* FARPROC)(void);

// System libraries load at once (their pseudo module). A full path to a library of ours in the
// machine maps it (again: the same handle, one more load); a missing file or a bare name:
// ERROR_MOD_NOT_FOUND; a file that is no library: ERROR_BAD_EXE_FORMAT.
// Program files loaded for their resources come from LoadLibraryExW (resources.h).
HMODULE LoadLibraryW(LPCWSTR fileName);
// The image and the system libraries stay loaded (TRUE); a data-file module is released; a
// mapped library is unmapped with its last load; anything else: ERROR_INVALID_HANDLE.
BOOL FreeLibrary(HMODULE module);
// An export of a system library or of a mapped library, NULL with ERROR_PROC_NOT_FOUND when it has none. A machine can
// take exports away: "faults/missing_exports": ["kernel32.dll!GetNativeSystemInfo", ...].
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

// WOW64 file-system redirection of the calling thread; FALSE (ERROR_INVALID_FUNCTION) outside WOW64.
BOOL Wow64DisableWow64FsRedirection(PVOID* oldValue);
BOOL Wow64RevertWow64FsRedirection(PVOID oldValue);
