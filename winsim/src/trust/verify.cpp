// The check behind WinVerifyTrust: our CMS trailer on ELF files, Authenticode through
// osslsigncode on MSI packages and cabinets; the chain to the machine's roots is built here.
#include "trust/trust_internal.h"

#include "winsim/trust.h"
#include "winsim/wintrust.h"

#include <openssl/pkcs7.h>

#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace winsim {

namespace {

constexpr char kMagic[8] = {'W', 'S', 'I', 'M', 'S', 'I', 'G', '1'};
constexpr size_t kTrailer = 12;

// Where our signature block starts, and the DER inside it; false when the file has none.
bool FindSignatureBlock(const std::string& bytes, size_t* start, size_t* derLength) {
  if (bytes.size() < kTrailer || std::memcmp(bytes.data() + bytes.size() - 8, kMagic, 8) != 0) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - kTrailer);
  uint32_t len = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                 static_cast<uint32_t>(p[3]) << 24;
  if (len == 0 || len > bytes.size() - kTrailer) return false;
  *start = bytes.size() - kTrailer - len;
  *derLength = len;
  return true;
}

VerifyResult Finish(HRESULT hr, std::vector<trust::X509Ptr>& chain) {
  VerifyResult r;
  r.result = hr;
  for (auto& c : chain) r.chainDer.push_back(trust::CertificateDer(c.get()));
  return r;
}

VerifyResult VerifyElf(const std::string& bytes) {
  std::vector<trust::X509Ptr> chain;
  size_t start = 0, len = 0;
  if (!FindSignatureBlock(bytes, &start, &len)) return Finish(TRUST_E_NOSIGNATURE, chain);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data() + start);
  trust::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(len)));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    ERR_clear_error();
    return Finish(TRUST_E_NOSIGNATURE, chain);
  }
  trust::BioPtr content(BIO_new_mem_buf(bytes.data(), static_cast<int>(start)));
  // The digest and the signature first, as Windows does; the chain is judged after.
  int ok = CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY);
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  X509* signer = signers && sk_X509_num(signers) > 0 ? sk_X509_value(signers, 0) : nullptr;
  if (!signer) {
    sk_X509_free(signers);
    ERR_clear_error();
    return Finish(ok == 1 ? TRUST_E_NOSIGNATURE : TRUST_E_BAD_DIGEST, chain);
  }
  std::vector<X509*> extra;
  STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
  for (int i = 0; certs && i < sk_X509_num(certs); ++i) extra.push_back(sk_X509_value(certs, i));
  HRESULT chainResult = trust::CheckSignerChain(signer, extra, &chain);
  if (certs) sk_X509_pop_free(certs, X509_free);
  sk_X509_free(signers);
  ERR_clear_error();
  return Finish(ok == 1 ? chainResult : TRUST_E_BAD_DIGEST, chain);
}

// A private folder for osslsigncode's output files, removed with what is in it.
struct ScratchDir {
  std::string path;
  explicit ScratchDir(const std::string& parent) {
    std::string tmpl = parent + "/.winsim-trust-XXXXXX";
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~ScratchDir() {
    if (path.empty()) return;
    unlink((path + "/signature.der").c_str());
    unlink((path + "/signed").c_str());
    rmdir(path.c_str());
  }
};

std::string TempParent() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

VerifyResult VerifyAuthenticode(const std::string& hostPath) {
  std::vector<trust::X509Ptr> chain;
  const std::string tool = trust::OsslsigncodePath();
  ScratchDir scratch(TempParent());
  if (scratch.path.empty()) return Finish(CRYPT_E_FILE_ERROR, chain);
  const std::string sigFile = scratch.path + "/signature.der";
  int status = 0;
  std::string out;
  if (!trust::RunProgram({tool, "extract-signature", "-in", hostPath, "-out", sigFile}, "", &status, &out))
    return Finish(TRUST_E_PROVIDER_UNKNOWN, chain);
  if (status != 0) {
    // A package that does not parse is no package the provider knows; one that parses but
    // has no signature stream is unsigned.
    bool broken = out.find("Initialization error") != std::string::npos || out.find("Corrupted") != std::string::npos;
    return Finish(broken ? TRUST_E_SUBJECT_FORM_UNKNOWN : TRUST_E_NOSIGNATURE, chain);
  }
  std::string der;
  if (!trust::ReadHostFile(sigFile, &der)) return Finish(TRUST_E_NOSIGNATURE, chain);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
  if (!p7 || !PKCS7_type_is_signed(p7)) {
    PKCS7_free(p7);
    ERR_clear_error();
    return Finish(TRUST_E_NOSIGNATURE, chain);
  }
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
  X509* signer = signers && sk_X509_num(signers) > 0 ? sk_X509_value(signers, 0) : nullptr;
  if (!signer) {
    sk_X509_free(signers);
    PKCS7_free(p7);
    ERR_clear_error();
    return Finish(TRUST_E_NOSIGNATURE, chain);
  }
  std::vector<X509*> extra;
  STACK_OF(X509)* certs = p7->d.sign->cert;
  for (int i = 0; certs && i < sk_X509_num(certs); ++i) extra.push_back(sk_X509_value(certs, i));
  HRESULT chainResult = trust::CheckSignerChain(signer, extra, &chain);
  sk_X509_free(signers);
  PKCS7_free(p7);
  ERR_clear_error();

  // osslsigncode judges the digest of the package's streams and the signature.
  std::string roots = TrustedRootsFile();
  if (access(roots.c_str(), R_OK) != 0) roots = "/dev/null";
  // The machine is offline and has no revocation lists; time stamps chain to its roots too.
  if (!trust::RunProgram({tool, "verify", "-CAfile", roots, "-TSA-CAfile", roots, "-ignore-crl", "-in", hostPath}, "",
                         &status, &out))
    return Finish(TRUST_E_PROVIDER_UNKNOWN, chain);
  if (out.find("MISMATCH") != std::string::npos) return Finish(TRUST_E_BAD_DIGEST, chain);
  if (chainResult != 0) return Finish(chainResult, chain);
  if (status != 0) return Finish(TRUST_E_BAD_DIGEST, chain);
  return Finish(0, chain);
}

}  // namespace

uint64_t LengthBeforeSignature(const std::string& fileBytes) {
  size_t start = 0, len = 0;
  return FindSignatureBlock(fileBytes, &start, &len) ? start : fileBytes.size();
}

VerifyResult VerifyHostFile(const std::string& hostPath) {
  std::vector<trust::X509Ptr> none;
  std::string bytes;
  if (!trust::ReadHostFile(hostPath, &bytes)) return Finish(CRYPT_E_FILE_ERROR, none);
  switch (trust::KindOf(bytes.substr(0, 8))) {
    case trust::FileKind::Elf:
      return VerifyElf(bytes);
    case trust::FileKind::Msi:
    case trust::FileKind::Cab:
      return VerifyAuthenticode(hostPath);
    default:
      return Finish(TRUST_E_SUBJECT_FORM_UNKNOWN, none);
  }
}

}  // namespace winsim
