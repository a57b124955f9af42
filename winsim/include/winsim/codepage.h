// Conversions between wide text and the code pages: UTF-8 and the ANSI code page (1252 here).
// Wide counts are wchar_t units (one per character); -1 takes a NUL-terminated source, NUL included.
#pragma once

#include "winsim/base.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define WC_ERR_INVALID_CHARS 0x00000080

// Without the invalid-chars flag, bad input becomes U+FFFD (UTF-8) or "?" (ANSI); with it, the call
// fails with ERROR_NO_UNICODE_TRANSLATION. A destination too small: ERROR_INSUFFICIENT_BUFFER;
// a capacity of 0 asks for the size. Null or empty source: ERROR_INVALID_PARAMETER; flags the
// code page does not take: ERROR_INVALID_FLAGS.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideText, int wideCount, LPSTR multiByte,
                        int multiByteCount, LPCSTR defaultChar, LPBOOL usedDefaultChar);
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteCount, LPWSTR wideText,
                        int wideCount);

UINT GetACP();
// The machine's OEM code page, the one cmd.exe reads batch files in: machine.json
// "locale": {"oem_codepage": N} (437, 850, 1252 or 65001), else 437.
UINT GetOEMCP();
