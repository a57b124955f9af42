/*
 * Asks WinVerifyTrust whether a file's signature holds, then compares the signer's subject with
 * the wanted one or with TrustedPublishers. A verify call leaves state behind that a close call on
 * the same structure must release, so both users of the API here make their calls in pairs.
 * SignatureCheckAhead runs the same verification on its own thread but drops the verdict, so the
 * decision stays with CheckSignature.
 */
#include "CheckSignature.h"

#include "Log.h"
#include "TrustedPublishers.h"

#include <winsim/windows.h>

#include <vector>

namespace VeldInstaller {

namespace {

// Null for a code without a name here, which makes CheckSignature log the signed number instead.
const wchar_t* NamedResult(LONG result) {
  switch (result) {
    case TRUST_E_NOSIGNATURE: return L"TRUST_E_NOSIGNATURE";
    case CRYPT_E_FILE_ERROR: return L"CRYPT_E_FILE_ERROR";
    case TRUST_E_SUBJECT_FORM_UNKNOWN: return L"TRUST_E_SUBJECT_FORM_UNKNOWN";
    case TRUST_E_BAD_DIGEST: return L"TRUST_E_BAD_DIGEST";
    case TRUST_E_PROVIDER_UNKNOWN: return L"TRUST_E_PROVIDER_UNKNOWN";
    default: return nullptr;
  }
}

}  // namespace

std::wstring GetCertificateSubjectName(PCCERT_CONTEXT certificate) {
  if (!certificate) return std::wstring();
  DWORD type = CERT_X500_NAME_STR;
  // The first call only measures. The count includes the terminating null, so 1 means an empty
  // name; a subject of 7 characters gives 8, and the last line cuts the null off again.
  DWORD size = CertGetNameStringW(certificate, CERT_NAME_RDN_TYPE, 0, &type, nullptr, 0);
  if (size <= 1) return std::wstring();
  std::vector<wchar_t> buffer(size);
  DWORD written = CertGetNameStringW(certificate, CERT_NAME_RDN_TYPE, 0, &type, buffer.data(), size);
  if (written <= 1) return std::wstring();
  return std::wstring(buffer.data(), written - 1);
}

bool CheckSignature(const std::wstring& path, const std::wstring& subject) {
  // Stays false until the verification has passed and the subject has matched, so a missing
  // signer, a missing certificate and an exception all end as a refusal.
  bool result = false;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_FILE_INFO fileInfo = {};
  fileInfo.cbStruct = sizeof(WINTRUST_FILE_INFO);
  fileInfo.pcwszFilePath = path.c_str();
  fileInfo.hFile = nullptr;
  fileInfo.pgKnownSubject = nullptr;
  WINTRUST_DATA trustData = {};
  trustData.cbStruct = sizeof(WINTRUST_DATA);
  trustData.pPolicyCallbackData = nullptr;
  trustData.pSIPClientData = nullptr;
  trustData.dwUIChoice = WTD_UI_NONE;
  trustData.fdwRevocationChecks = WTD_REVOKE_NONE;
  trustData.dwUnionChoice = WTD_CHOICE_FILE;
  trustData.pFile = &fileInfo;
  trustData.dwStateAction = WTD_STATEACTION_VERIFY;
  trustData.hWVTStateData = nullptr;
  trustData.pwszURLReference = nullptr;
  trustData.dwProvFlags = 0;
  trustData.dwUIContext = 0;

  try {
    LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trustData);
    if (status != 0) {
      try {
        if (const wchar_t* name = NamedResult(status)) {
          LOG_RECORD(Log::Level::Error, L"inst") << L"Bad Signature (" << name << L"): " << path;
        } else {
          LOG_RECORD(Log::Level::Error, L"inst") << L"Bad Signature: " << static_cast<int32_t>(status);
        }
      } catch (...) {
        // Logging never changes the outcome of the check.
      }
    } else {
      // The provider data belongs to the state that the close call below frees, so the signer must
      // be read before it. Index 0 picks the first signer and, in its chain, the signer's own
      // certificate.
      CRYPT_PROVIDER_DATA* provData = WTHelperProvDataFromStateData(trustData.hWVTStateData);
      CRYPT_PROVIDER_SGNR* signer = provData ? WTHelperGetProvSignerFromChain(provData, 0, FALSE, 0) : nullptr;
      CRYPT_PROVIDER_CERT* cert = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
      if (cert) {
        const std::wstring signerSubject = GetCertificateSubjectName(cert->pCert);
        // A signer without a readable subject is refused before either comparison.
        if (!signerSubject.empty())
          result = subject.empty() ? TrustedPublishers().Contains(signerSubject) : signerSubject == subject;
      }
    }
  } catch (...) {
    result = false;
  }

  // The state is released on every road.
  trustData.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(nullptr, &action, &trustData);
  return result;
}

SignatureCheckAhead::SignatureCheckAhead(std::wstring path) {
  if (path.empty()) return;
  // The closure owns the path because fileInfo keeps a bare pointer into it for as long as the
  // thread runs. An empty path starts no thread.
  thread_ = std::thread([path = std::move(path)] {
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_FILE_INFO fileInfo = {};
    fileInfo.cbStruct = sizeof(WINTRUST_FILE_INFO);
    fileInfo.pcwszFilePath = path.c_str();
    WINTRUST_DATA trustData = {};
    trustData.cbStruct = sizeof(WINTRUST_DATA);
    trustData.dwUIChoice = WTD_UI_NONE;
    trustData.fdwRevocationChecks = WTD_REVOKE_NONE;
    trustData.dwUnionChoice = WTD_CHOICE_FILE;
    trustData.pFile = &fileInfo;
    trustData.dwStateAction = WTD_STATEACTION_VERIFY;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trustData);
    trustData.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &trustData);
  });
}

SignatureCheckAhead::~SignatureCheckAhead() { Wait(); }

void SignatureCheckAhead::Wait() {
  // Not joinable for an empty path or after an earlier Wait, so the destructor can call this
  // again. Destroying a thread that is still joinable would end the process.
  if (thread_.joinable()) thread_.join();
}

}  // namespace VeldInstaller
