// The Authenticode check of a file before it is installed, started, copied or loaded.
#pragma once

#include <winsim/wintrust.h>

#include <string>

namespace VeldInstaller {

// True only when the file's signature verifies and its signer's subject is `subject`, or,
// with an empty `subject`, one of TrustedPublishers. Throws nothing.
bool CheckSignature(const std::wstring& path, const std::wstring& subject);

// The certificate's subject as the system prints it (CERT_X500_NAME_STR); empty for none.
std::wstring GetCertificateSubjectName(PCCERT_CONTEXT certificate);

}  // namespace VeldInstaller
