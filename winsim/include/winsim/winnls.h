// The user's and the system's locale, from the "locale" facts of machine.json
// ({"user": LCID, "system": LCID, "ui": LANGID}), and the names of a locale.
#pragma once

#include "winsim/base.h"

#define LOCALE_SISO639LANGNAME 0x00000059
#define LOCALE_SISO3166CTRYNAME 0x0000005A

LCID GetUserDefaultLCID();
LCID GetSystemDefaultLCID();
LANGID GetUserDefaultUILanguage();
LANGID GetSystemDefaultUILanguage();
// LOCALE_SISO639LANGNAME and LOCALE_SISO3166CTRYNAME of the locales the table knows. The result
// counts characters with the terminating null; 0 with ERROR_INVALID_PARAMETER for an unknown
// locale or type, ERROR_INSUFFICIENT_BUFFER when data is too small. size 0 asks for the size.
int GetLocaleInfoW(LCID locale, DWORD type, LPWSTR data, int size);
