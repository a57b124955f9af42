// The signature check as Windows code makes it, for the tests of the trust area.
#pragma once

#include "winsim/wintrust.h"

#include <gtest/gtest.h>

#include <string>

namespace winsim::testing {

// Gives the tests one call, Verify, that takes a file through the verify, read and close steps of
// WinVerifyTrust and returns the verdict with the signer's subject, which stays empty when no
// certificate is found.
struct Check {
  LONG result = 0;
  std::wstring subject;
};

// Verify with state, read the signer, close.
inline Check Verify(const std::wstring& path) {
  WINTRUST_FILE_INFO file = {};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  Check c;
  c.result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  // Read whatever the verdict was, so that an untrusted signer is named too.
  CRYPT_PROVIDER_DATA* prov = WTHelperProvDataFromStateData(data.hWVTStateData);
  CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0);
  CRYPT_PROVIDER_CERT* cert = WTHelperGetProvCertFromChain(signer, 0);
  if (cert) {
    DWORD type = CERT_X500_NAME_STR;
    DWORD n = CertGetNameStringW(cert->pCert, CERT_NAME_RDN_TYPE, 0, &type, nullptr, 0);
    std::wstring s(n, L'\0');
    CertGetNameStringW(cert->pCert, CERT_NAME_RDN_TYPE, 0, &type, s.data(), n);
    // The count includes the terminating null, which is cut off here.
    s.resize(n - 1);
    c.subject = s;
  }
  // Closing ends the state the signer was read from, so the subject had to be copied before.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), 0);
  EXPECT_EQ(data.hWVTStateData, nullptr);
  return c;
}

}  // namespace winsim::testing
