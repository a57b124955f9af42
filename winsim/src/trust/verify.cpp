// The check behind WinVerifyTrust: our CMS trailer on ELF files, Authenticode through
// osslsigncode on MSI packages and cabinets; the chain to the machine's roots is built here.
#include "trust/trust_internal.h"

#include "winsim/trust.h"
#include "winsim/wintrust.h"

#include <openssl/pkcs7.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winsim {

namespace {

constexpr char kMagic[8] = {'W', 'S', 'I', 'M', 'S', 'I', 'G', '1'};
constexpr size_t kTrailer = 12;

// The length of the DER that the trailer ending a file of fileSize bytes gives; 0 when the file
// ends in no trailer of ours.
uint32_t SignatureLength(const char* trailer, uint64_t fileSize) {
  if (fileSize < kTrailer || std::memcmp(trailer + 4, kMagic, 8) != 0) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(trailer);
  uint32_t len = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                 static_cast<uint32_t>(p[3]) << 24;
  return len > fileSize - kTrailer ? 0 : len;
}

// Where our signature block starts, and the DER inside it; false when the file has none.
bool FindSignatureBlock(const std::string& bytes, size_t* start, size_t* derLength) {
  if (bytes.size() < kTrailer) return false;
  const uint32_t len = SignatureLength(bytes.data() + bytes.size() - kTrailer, bytes.size());
  if (len == 0) return false;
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

// An open host file, read in place: programs are large, and only their ends are needed whole.
struct HostFile {
  int fd = -1;
  uint64_t size = 0;
  explicit HostFile(const std::string& path) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(fd);
      fd = -1;
    }
    if (fd >= 0) size = static_cast<uint64_t>(st.st_size);
  }
  ~HostFile() {
    if (fd >= 0) close(fd);
  }
  // The bytes [offset, offset + length), fewer where the file ends first.
  std::string Read(uint64_t offset, size_t length) const {
    std::string out(length, '\0');
    size_t done = 0;
    while (done < length) {
      ssize_t n = pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
  }
};

// A source BIO over the first bytes of a file, so that the digest streams through it.
struct FileRange {
  int fd;
  uint64_t offset, end;
};

int FileRangeRead(BIO* bio, char* out, int length) {
  auto* range = static_cast<FileRange*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (length <= 0 || range->offset >= range->end) return 0;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(length), range->end - range->offset));
  ssize_t n;
  do n = pread(range->fd, out, want, static_cast<off_t>(range->offset));
  while (n < 0 && errno == EINTR);
  if (n <= 0) return n == 0 ? 0 : -1;
  range->offset += static_cast<uint64_t>(n);
  return static_cast<int>(n);
}

long FileRangeCtrl(BIO* bio, int command, long, void*) {
  auto* range = static_cast<FileRange*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_EOF: return range->offset >= range->end;
    case BIO_CTRL_PENDING: return static_cast<long>(std::min<uint64_t>(range->end - range->offset, 1 << 30));
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

const BIO_METHOD* FileRangeMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "winsim file range");
    BIO_meth_set_read(m, FileRangeRead);
    BIO_meth_set_ctrl(m, FileRangeCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// Our CMS trailer on an ELF program: the signed bytes are read through once, in chunks.
VerifyResult VerifyElf(const HostFile& file) {
  std::vector<trust::X509Ptr> chain;
  const std::string trailer = file.Read(file.size >= kTrailer ? file.size - kTrailer : 0, kTrailer);
  const uint32_t len = trailer.size() == kTrailer ? SignatureLength(trailer.data(), file.size) : 0;
  if (len == 0) return Finish(TRUST_E_NOSIGNATURE, chain);
  const uint64_t signedLength = file.size - kTrailer - len;
  const std::string der = file.Read(signedLength, len);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  trust::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    ERR_clear_error();
    return Finish(TRUST_E_NOSIGNATURE, chain);
  }
  FileRange range{file.fd, 0, signedLength};
  trust::BioPtr content(BIO_new(FileRangeMethod()));
  if (!content) return Finish(CRYPT_E_FILE_ERROR, chain);
  BIO_set_data(content.get(), &range);
  // The digest and the signature first, as Windows does; the chain is judged after.
  int ok = CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY);
  if (range.offset != signedLength) ok = 0;  // a file cut short while it was read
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
  HostFile file(hostPath);
  if (file.fd < 0) return Finish(CRYPT_E_FILE_ERROR, none);
  switch (trust::KindOf(file.Read(0, 8))) {
    case trust::FileKind::Elf:
      return VerifyElf(file);
    case trust::FileKind::Msi:
    case trust::FileKind::Cab:
      return VerifyAuthenticode(hostPath);
    default:
      return Finish(TRUST_E_SUBJECT_FORM_UNKNOWN, none);
  }
}

}  // namespace winsim
