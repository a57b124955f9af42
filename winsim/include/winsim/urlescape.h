// URL escaping of the shell's lightweight utility functions.
#pragma once

#include "winsim/base.h"

#define URL_ESCAPE_SPACES_ONLY 0x04000000
#define INTERNET_MAX_URL_LENGTH 2084

// With URL_ESCAPE_SPACES_ONLY every blank becomes "%20", nothing else changes. *escapedLength is
// the buffer's size in characters on entry; on success the length written (without the null).
// E_POINTER when the buffer is too small (*escapedLength then gives the size needed, null
// included), E_INVALIDARG for missing arguments or other flags.
HRESULT UrlEscapeA(LPCSTR url, LPSTR escaped, DWORD* escapedLength, DWORD flags);
