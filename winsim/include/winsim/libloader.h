// Libraries of the process and their exports. The system libraries ("ntdll.dll", "kernel32.dll")
// are names only: their exports are winsim's functions, looked up by name.
#pragma once

#include "winsim/base.h"

// The generic function pointer: cast to the export's own type before the call.
typedef void(WINAPI* FARPROC)(void);

// Flags of LoadLibraryExW/A and SetDefaultDllDirectories that say where a bare name is looked for.
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#define LOAD_LIBRARY_SEARCH_USER_DIRS 0x00000400
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000

// The system libraries (ntdll, kernel32, user32, SHCore, the ones programs delay-load...) are in
// the system folder of the Windows that has them, as names whose functions winsim answers. A
// library of ours in the machine is mapped (again: the same handle, one more load). A bare name
// goes through Windows' search: loaded modules, the known libraries, then the application's
// folder, the system folder, the Windows folder, the current folder and PATH, or the folders
// SetDefaultDllDirectories chose; ".dll" is added to a name without an extension. Nothing found:
// ERROR_MOD_NOT_FOUND; a file that is no library: ERROR_BAD_EXE_FORMAT.
// Program files loaded for their resources come from LoadLibraryExW (resources.h), which also
// takes the search flags above alone.
HMODULE LoadLibraryW(LPCWSTR fileName);
HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags);
// The folders a bare name is looked for in from now on (Windows 8 and later; GetProcAddress finds
// it only there); flags other than the four above: ERROR_INVALID_PARAMETER.
BOOL SetDefaultDllDirectories(DWORD directoryFlags);
// The image and the libraries loaded at start stay loaded (TRUE); a data-file module is released;
// a loaded library is unloaded with its last load; anything else: ERROR_INVALID_HANDLE.
BOOL FreeLibrary(HMODULE module);
// An export of a system library or of a mapped library, NULL with ERROR_PROC_NOT_FOUND when it has
// none (a system library's exports come with the Windows version that shipped them). A machine can
// take exports away: "faults/missing_exports": ["kernel32.dll!GetNativeSystemInfo", ...].
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

// WOW64 file-system redirection of the calling thread; FALSE (ERROR_INVALID_FUNCTION) outside WOW64.
BOOL Wow64DisableWow64FsRedirection(PVOID* oldValue);
BOOL Wow64RevertWow64FsRedirection(PVOID oldValue);
