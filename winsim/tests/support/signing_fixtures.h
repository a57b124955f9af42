// Signers and signatures made for tests: certificates minted in the test (roots, code signers and
// time-stamp authorities of any lifetime), RFC 3161 time stamps, and files signed with a chosen
// digest and stamp, as signtool or osslsigncode would sign them.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace winsim::testing {

struct Credential {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
};

// A certificate valid from notBefore to notAfter (seconds from now), issued by issuer or, without
// one, by itself as a root; a leaf has one extended usage ("codeSigning", or "timeStamping",
// critical as authorities have it).
Credential Mint(const Credential* issuer, const std::string& name, long notBefore, long notAfter,
                const char* usage = nullptr);
// PEM text of the certificate, its key first when asked.
std::string Pem(const Credential& c, bool withKey);

// An RFC 3161 token of the authority over the SHA-256 of bytes, made at the given time (DER).
std::string TimeStampToken(const Credential& authority, const std::string& bytes, long at);

// Signs a program of ours as signtool does (a CMS trailer after its bytes), with the digest and,
// when an authority is given, its time stamp at the given time; stampThisSignature false stamps
// other bytes than the signature. "" or what went wrong.
std::string SignElfWith(const std::string& hostPath, const Credential& signer, const EVP_MD* digest,
                        const Credential* authority = nullptr, long stampAt = 0, bool stampThisSignature = true);

// Signs a package or cabinet through osslsigncode with the digest ("sha256", "sha1", "md5") and,
// where an authority's PEM (key and certificate) is given, its built-in time stamp at the given
// time. "" or osslsigncode's output.
std::string SignAuthenticodeWith(const std::string& hostPath, const std::string& signerPem, const std::string& digest,
                                 const std::string& authorityPem = "", long stampAt = 0);

}  // namespace winsim::testing
