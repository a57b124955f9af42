// Shared by the trust area: OpenSSL ownership, file kinds, the trusted roots, child programs.
#pragma once

#include "winsim/base.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace winsim::trust {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

enum class FileKind { Unknown, Elf, Msi, Cab };
FileKind KindOf(const std::string& head);

// Certificates of PEM text (every CERTIFICATE block) or of one DER certificate.
std::vector<X509Ptr> ParseCertificates(const std::string& bytes);
std::string CertificateDer(X509* cert);

// The machine's trusted roots as a store for chain building.
StorePtr TrustedRootStore();

// Builds the signer's chain to a trusted root and checks the code-signing usage, at the time
// given (a time stamp's) or else now. Fills chain (signer first) as far as it was built.
HRESULT CheckSignerChain(X509* signer, const std::vector<X509*>& extra, std::vector<X509Ptr>* chain,
                         std::optional<time_t> at = std::nullopt);

// The type of the unsigned attribute that holds a signer's RFC 3161 time stamp.
const ASN1_OBJECT* TimeStampAttributeType();
// The time of such a time stamp, once it is checked: its imprint is of the signer's signature
// value, and its authority chains to the machine's roots with the time-stamping usage at that
// time. nullopt for a stamp that does not verify.
std::optional<time_t> CheckedTimeStamp(X509_ATTRIBUTE* stamp, const ASN1_OCTET_STRING* signatureValue);

// MD5 and SHA-1 (and older): digests that the strong signature policy refuses in a signature.
bool WeakDigest(const ASN1_OBJECT* algorithm);

bool ReadHostFile(const std::string& path, std::string* bytes);

// Runs a program with an argument vector, feeding input to its standard input; output holds
// its standard output and error. False when it could not be started.
bool RunProgram(const std::vector<std::string>& argv, const std::string& input, int* status, std::string* output);

// The osslsigncode program of the build.
std::string OsslsigncodePath();

}  // namespace winsim::trust
