// The Authenticode check of a file before it is installed, started, copied or loaded.
#pragma once

#include <winsim/wintrust.h>

#include <string>
#include <thread>

namespace VeldInstaller {

// True only when the file's signature verifies and its signer's subject is `subject`, or,
// with an empty `subject`, one of TrustedPublishers. Throws nothing.
bool CheckSignature(const std::wstring& path, const std::wstring& subject);

// Has the file's signature checked on a thread of its own while the caller goes on, so that a
// CheckSignature of the unchanged file that follows finds the verdict the platform keeps for it
// (as it does for the running program's image). Decides and logs nothing; ends with the object.
class SignatureCheckAhead {
 public:
  explicit SignatureCheckAhead(std::wstring path);
  ~SignatureCheckAhead();
  // Waits for the check to end (at once when it has).
  void Wait();
  SignatureCheckAhead(const SignatureCheckAhead&) = delete;
  SignatureCheckAhead& operator=(const SignatureCheckAhead&) = delete;

 private:
  std::thread thread_;
};

// The certificate's subject as the system prints it (CERT_X500_NAME_STR); empty for none.
std::wstring GetCertificateSubjectName(PCCERT_CONTEXT certificate);

}  // namespace VeldInstaller
