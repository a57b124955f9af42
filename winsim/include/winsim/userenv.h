// Process tokens and the environment blocks of a token's user.
#pragma once

#include "winsim/base.h"
#include "winsim/access.h"
#include "winsim/security.h"
#include "winsim/winerror.h"

#define TOKEN_ASSIGN_PRIMARY 0x0001
#define TOKEN_DUPLICATE 0x0002
#define TOKEN_IMPERSONATE 0x0004
#define TOKEN_QUERY 0x0008
#define TOKEN_QUERY_SOURCE 0x0010
#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define TOKEN_ADJUST_GROUPS 0x0040
#define TOKEN_ADJUST_DEFAULT 0x0080
#define TOKEN_ADJUST_SESSIONID 0x0100
#define TOKEN_ALL_ACCESS 0xF01FF

// The token of the machine's user for the current process (GetCurrentProcess()) or a process
// handle opened with PROCESS_QUERY_INFORMATION; closed with CloseHandle.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);

typedef enum _TOKEN_INFORMATION_CLASS { TokenUser = 1 } TOKEN_INFORMATION_CLASS;
typedef struct _SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
} SID_AND_ATTRIBUTES;
typedef struct _TOKEN_USER {
  SID_AND_ATTRIBUTES User;
} TOKEN_USER, *PTOKEN_USER;

// What a token says of its user: TokenUser, a TOKEN_USER whose SID lies in the same buffer. A
// short buffer fails with ERROR_INSUFFICIENT_BUFFER and the size needed in returnLength.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD infoLength,
                         PDWORD returnLength);

// The environment a new process of the token's user starts with: the machine's and the user's
// variables, not this process's own changes (which inherit adds underneath). NUL-terminated
// wide strings "NAME=value", ended by an empty string.
BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit);
BOOL DestroyEnvironmentBlock(LPVOID environment);
