// The Credential Manager of the current user: a store per user in the machine
// (<profile>\AppData\Local\Microsoft\Credentials\winsim-store.json). Blobs are kept as the
// bytes given; a generic password is the wide text of the password without its NUL.
#pragma once

#include "winsim/base.h"
#include "winsim/winerror.h"

#ifndef ERROR_NO_SUCH_LOGON_SESSION
#define ERROR_NO_SUCH_LOGON_SESSION 1312L
#endif
#ifndef ERROR_BAD_USERNAME
#define ERROR_BAD_USERNAME 2202L
#endif

#define CRED_TYPE_GENERIC 1
#define CRED_TYPE_DOMAIN_PASSWORD 2
#define CRED_PERSIST_SESSION 1
#define CRED_PERSIST_LOCAL_MACHINE 2
#define CRED_PERSIST_ENTERPRISE 3
#define CRED_MAX_USERNAME_LENGTH 513
#define CRED_MAX_CREDENTIAL_BLOB_SIZE 2560

typedef struct _CREDENTIALW {
  DWORD Flags;
  DWORD Type;
  LPWSTR TargetName;
  LPWSTR Comment;
  FILETIME LastWritten;
  DWORD CredentialBlobSize;
  LPBYTE CredentialBlob;
  DWORD Persist;
  DWORD AttributeCount;
  PVOID Attributes;
  LPWSTR TargetAlias;
  LPWSTR UserName;
} CREDENTIALW, *PCREDENTIALW;

// The target matches exactly, letter case aside; ERROR_NOT_FOUND when the user has none.
BOOL CredReadW(LPCWSTR targetName, DWORD type, DWORD flags, PCREDENTIALW* credential);
// Every credential of the user when filter is null; "prefix*" filters by the target's start.
// ERROR_NOT_FOUND when none matches.
BOOL CredEnumerateW(LPCWSTR filter, DWORD flags, DWORD* count, PCREDENTIALW** credentials);
// Adds or replaces the credential of the same type and target.
BOOL CredWriteW(PCREDENTIALW credential, DWORD flags);
BOOL CredDeleteW(LPCWSTR targetName, DWORD type, DWORD flags);
VOID CredFree(PVOID buffer);
