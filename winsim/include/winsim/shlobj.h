// Shell folders of the machine by CSIDL.
#pragma once

#include "winsim/base.h"
#include "winsim/winerror.h"

#define CSIDL_PROGRAMS 0x0002
#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_COMMON_PROGRAMS 0x0017
#define CSIDL_COMMON_DESKTOPDIRECTORY 0x0019
#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_DONT_VERIFY 0x4000
#define CSIDL_FLAG_MASK 0xFF00

typedef enum { SHGFP_TYPE_CURRENT = 0, SHGFP_TYPE_DEFAULT = 1 } SHGFP_TYPE;

// The folder's path without a trailing backslash into path (MAX_PATH characters). A folder that
// does not exist gives HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) unless CSIDL_FLAG_CREATE makes it
// (or CSIDL_FLAG_DONT_VERIFY skips the check); an unknown CSIDL gives E_INVALIDARG.
// CSIDL_PROGRAM_FILES of a 32-bit program on 64-bit Windows is "Program Files (x86)".
HRESULT SHGetFolderPathW(HWND owner, int csidl, HANDLE token, DWORD flags, LPWSTR path);

#define SHCNE_ASSOCCHANGED 0x08000000L
#define SHCNF_IDLIST 0x0000
#define SHCNF_PATHW 0x0005
#define SHCNF_FLUSH 0x1000
#define SHCNF_FLUSHNOWAIT 0x3000

// Announces a change to the shell. The machine records each call (event, flags and the two
// items when they are paths) in the shell log that winsim::ShellExecuteLog reads, as kind "notify".
void SHChangeNotify(LONG eventId, UINT flags, LPCVOID item1, LPCVOID item2);
