// Authenticode trust (wintrust.dll) and the certificate calls of crypt32 that go with it.
//
// WinVerifyTrust checks a file's signature against the machine's trusted roots:
// MSI packages and cabinets carry Authenticode signatures, our own executables and
// libraries a detached CMS signature after their last byte (see winsim/trust.h).
// Revocation is not checked: the machine has no revocation lists.
#pragma once

#include "winsim/base.h"
#include "winsim/handles.h"
#include "winsim/winerror.h"

#ifndef CRYPT_E_FILE_ERROR
#define CRYPT_E_FILE_ERROR ((HRESULT)0x80092003L)
#endif
#ifndef TRUST_E_CERT_SIGNATURE
#define TRUST_E_CERT_SIGNATURE ((HRESULT)0x80096004L)
#endif
#ifndef CRYPT_E_ASN1_BADTAG
#define CRYPT_E_ASN1_BADTAG ((HRESULT)0x8009310BL)
#endif
#ifndef NTE_BAD_ALGID
#define NTE_BAD_ALGID ((HRESULT)0x80090008L)
#endif

// ---- crypt32: certificate contexts and names ----

#define X509_ASN_ENCODING 0x00000001u
#define PKCS_7_ASN_ENCODING 0x00010000u

struct _CERT_INFO;  // not filled in by this system: read a certificate through the calls below
typedef struct _CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;  // DER of the certificate
  DWORD cbCertEncoded;
  struct _CERT_INFO* pCertInfo;
  HANDLE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

// A context from the DER of a certificate; free it with CertFreeCertificateContext.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD certEncodingType, const BYTE* encoded, DWORD encodedSize);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);

#define CERT_NAME_EMAIL_TYPE 1
#define CERT_NAME_RDN_TYPE 2
#define CERT_NAME_ATTR_TYPE 3
#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4
#define CERT_NAME_FRIENDLY_DISPLAY_TYPE 5
#define CERT_NAME_ISSUER_FLAG 0x1

#define CERT_SIMPLE_NAME_STR 1
#define CERT_OID_NAME_STR 2
#define CERT_X500_NAME_STR 3
#define CERT_NAME_STR_REVERSE_FLAG 0x02000000

// The subject (or, with CERT_NAME_ISSUER_FLAG, the issuer) as text. CERT_NAME_RDN_TYPE takes a
// DWORD string type in typePara: CERT_X500_NAME_STR writes the attributes in the certificate's
// order as "short name=value", joined by ", " (" + " inside a multi-valued RDN).
// Returns the characters written or needed, the terminating null included; 1 (an empty
// text) when there is no such name.
DWORD CertGetNameStringW(PCCERT_CONTEXT context, DWORD type, DWORD flags, void* typePara, LPWSTR name,
                         DWORD nameSize);

// ---- wintrust ----

// {00AAC56B-CD44-11d0-8CC2-00C04FC295EE}
#define WINTRUST_ACTION_GENERIC_VERIFY_V2 \
  { 0x00aac56b, 0xcd44, 0x11d0, { 0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee } }

typedef struct WINTRUST_FILE_INFO_ {
  DWORD cbStruct;
  LPCWSTR pcwszFilePath;
  HANDLE hFile;  // not read: the file is opened by its path
  GUID* pgKnownSubject;
} WINTRUST_FILE_INFO, *PWINTRUST_FILE_INFO;

#define WTD_UI_ALL 1
#define WTD_UI_NONE 2
#define WTD_UI_NOBAD 3
#define WTD_UI_NOGOOD 4

#define WTD_REVOKE_NONE 0x00000000
#define WTD_REVOKE_WHOLECHAIN 0x00000001

#define WTD_CHOICE_FILE 1
#define WTD_CHOICE_CATALOG 2
#define WTD_CHOICE_BLOB 3
#define WTD_CHOICE_SIGNER 4
#define WTD_CHOICE_CERT 5

#define WTD_STATEACTION_IGNORE 0x00000000
#define WTD_STATEACTION_VERIFY 0x00000001
#define WTD_STATEACTION_CLOSE 0x00000002

typedef struct _WINTRUST_DATA {
  DWORD cbStruct;
  LPVOID pPolicyCallbackData;
  LPVOID pSIPClientData;
  DWORD dwUIChoice;
  DWORD fdwRevocationChecks;
  DWORD dwUnionChoice;
  union {
    WINTRUST_FILE_INFO* pFile;
    void* pOther;  // catalogs, blobs, signers and certificates are not supported
  };
  DWORD dwStateAction;
  HANDLE hWVTStateData;
  WCHAR* pwszURLReference;
  DWORD dwProvFlags;
  DWORD dwUIContext;
} WINTRUST_DATA, *PWINTRUST_DATA;

// Verifies the file of data->pFile. 0 when the signature verifies and chains to a trusted
// root with the code-signing usage, at the time of its RFC 3161 time stamp when it carries one
// that verifies (else now); else TRUST_E_NOSIGNATURE, TRUST_E_BAD_DIGEST, CERT_E_UNTRUSTEDROOT,
// CERT_E_CHAINING, CERT_E_EXPIRED, CERT_E_WRONG_USAGE, NTE_BAD_ALGID (a file digest of MD5 or
// SHA-1, which the strong signature policy refuses), TRUST_E_SUBJECT_FORM_UNKNOWN (not a
// signable file, or one whose structure is damaged), CRYPT_E_FILE_ERROR (cannot be read),
// TRUST_E_PROVIDER_UNKNOWN (another action). With WTD_STATEACTION_VERIFY the result is kept
// in data->hWVTStateData, on success and on failure, until WTD_STATEACTION_CLOSE.
LONG WinVerifyTrust(HWND window, GUID* action, LPVOID data);

typedef struct _CRYPT_PROVIDER_CERT {
  DWORD cbStruct;
  PCCERT_CONTEXT pCert;  // owned by the state
  BOOL fCommercial;
  BOOL fTrustedRoot;
  BOOL fSelfSigned;
  BOOL fTestCert;
  DWORD dwRevokedReason;
  DWORD dwConfidence;
  DWORD dwError;
} CRYPT_PROVIDER_CERT;

typedef struct _CRYPT_PROVIDER_SGNR {
  DWORD cbStruct;
  FILETIME sftVerifyAsOf;
  DWORD csCertChain;
  CRYPT_PROVIDER_CERT* pasCertChain;  // the signer's certificate first, its root last
  DWORD dwSignerType;
  void* psSigner;
  DWORD dwError;
  DWORD csCounterSigners;
  struct _CRYPT_PROVIDER_SGNR* pasCounterSigners;
  void* pChainContext;
} CRYPT_PROVIDER_SGNR;

typedef struct _CRYPT_PROVIDER_DATA {
  DWORD cbStruct;
  WINTRUST_DATA* pWintrustData;
  BOOL fOpenedFile;
  HWND hWndParent;
  GUID* pgActionID;
  DWORD dwError;
  DWORD dwRegSecuritySettings;
  DWORD dwRegPolicySettings;
  DWORD csSigners;
  CRYPT_PROVIDER_SGNR* pasSigners;
  DWORD dwFinalError;
} CRYPT_PROVIDER_DATA;

CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE stateData);
CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* provData, DWORD signerIndex,
                                                    BOOL counterSigner, DWORD counterSignerIndex);
CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD certIndex);
