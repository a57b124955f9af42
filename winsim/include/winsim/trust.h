// The machine's trusted roots, and signing and checking files as signtool does.
// This is the machine's own side (tools, tests, the build); Windows code calls WinVerifyTrust.
//
// Signature of our own executables and libraries (ELF files): a detached CMS SignedData
// (SHA-256) over every byte before it, appended to the file, then a 12-byte trailer:
//   [signed bytes][DER CMS][uint32 little-endian length of the DER]["WSIMSIG1"]
// Anything appended to the executable (its resource archive) comes before the signature.
// MSI packages and cabinets carry Authenticode, made and checked by osslsigncode.
#pragma once

#include "winsim/base.h"

#include <cstdint>
#include <string>
#include <vector>

namespace winsim {

// ---- trusted roots (<machine root>/trust/roots.pem) ----

// Adds every certificate of a PEM or DER file on the host to the machine's trusted roots.
// A certificate already there is not added twice. False, with a reason, when the file holds
// no certificate or the store cannot be written.
bool AddTrustedRoot(const std::string& hostFile, std::string* error, int* added = nullptr);
// The host path of the store (it may not exist yet).
std::string TrustedRootsFile();
// Every root the machine trusts, as PEM text; empty when none. TLS peers are checked against it.
std::string TrustedRootsPem();
// Roots of new machines: every *.pem, *.crt and *.cer of this host folder, when it is set.
#define WINSIM_TRUSTED_ROOTS_DIR_ENV "WINSIM_TRUSTED_ROOTS_DIR"

// ---- signing and checking host files ----

struct SignRequest {
  std::string credentials;  // host path: a PFX, or PEM with the private key and certificates
  std::string password;     // of the PFX or of an encrypted PEM key
  std::string digest = "sha256";
};
// Signs a file in place (MSI, CAB or ELF); an earlier signature is replaced.
bool SignHostFile(const std::string& hostPath, const SignRequest& request, std::string* error);

struct VerifyResult {
  HRESULT result = 0;
  std::vector<std::string> chainDer;  // DER certificates: the signer first, its root last
};
// The check WinVerifyTrust makes, on a host file.
VerifyResult VerifyHostFile(const std::string& hostPath);

// The length of a file's bytes before our signature block; the whole size when there is none.
uint64_t LengthBeforeSignature(const std::string& fileBytes);

// Trust states that WinVerifyTrust keeps and nobody closed yet.
size_t OpenTrustStateCount();

}  // namespace winsim
