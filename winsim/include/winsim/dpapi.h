// Data protection for the current user: CryptProtectData and CryptUnprotectData. A blob is
// sealed with AES-256-GCM under a key of the user's own, kept in the user's profile
// (AppData\Roaming\Microsoft\Protect\<sid>\winsim-master.key, readable by its owner only),
// so another user's blob, plain text and damaged bytes fail to unprotect.
#pragma once

#include "winsim/base.h"
#include "winsim/winerror.h"

typedef struct _CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
} DATA_BLOB, *PDATA_BLOB;

typedef struct _CRYPTPROTECT_PROMPTSTRUCT {
  DWORD cbSize;
  DWORD dwPromptFlags;
  HWND hwndApp;
  LPCWSTR szPrompt;
} CRYPTPROTECT_PROMPTSTRUCT, *PCRYPTPROTECT_PROMPTSTRUCT;

#define CRYPTPROTECT_UI_FORBIDDEN 0x1
#define CRYPTPROTECT_LOCAL_MACHINE 0x4

#ifndef NTE_BAD_DATA
#define NTE_BAD_DATA static_cast<DWORD>(0x80090005L)
#endif

// The output's pbData is freed with LocalFree. Entropy and prompts are not supported: a
// non-null entropy or prompt fails with ERROR_INVALID_PARAMETER.
BOOL CryptProtectData(DATA_BLOB* in, LPCWSTR description, DATA_BLOB* entropy, PVOID reserved,
                      CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out);
// Fails with ERROR_INVALID_DATA for bytes that were not protected for this user.
BOOL CryptUnprotectData(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy, PVOID reserved,
                        CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out);
