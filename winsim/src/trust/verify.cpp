// The check behind WinVerifyTrust: our CMS trailer on ELF files, Authenticode through
// osslsigncode on MSI packages and cabinets; the chain to the machine's roots is built here.
#include "trust/compound_file.h"
#include "trust/trust_internal.h"

#include "winsim/machine.h"
#include "winsim/trust.h"
#include "winsim/wintrust.h"

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

// A source BIO over the first bytes of a file, so that the digest streams through it. The digest
// asks for 4 KB at a time; the file is read a quarter of a megabyte at a time (a program of 11 MB
// would otherwise take 2,700 reads).
struct FileRange {
  int fd;
  uint64_t offset, end;  // offset: the bytes handed over so far
  std::vector<char> buffer = std::vector<char>(256 * 1024);
  size_t at = 0, filled = 0;  // what of the buffer is handed over, and what it holds
};

int FileRangeRead(BIO* bio, char* out, int length) {
  auto* range = static_cast<FileRange*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (length <= 0 || range->offset >= range->end) return 0;
  if (range->at == range->filled) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(range->buffer.size(), range->end - range->offset));
    ssize_t n;
    do n = pread(range->fd, range->buffer.data(), want, static_cast<off_t>(range->offset));
    while (n < 0 && errno == EINTR);
    if (n <= 0) return n == 0 ? 0 : -1;
    range->at = 0;
    range->filled = static_cast<size_t>(n);
  }
  const size_t give = std::min(static_cast<size_t>(length), range->filled - range->at);
  std::memcpy(out, range->buffer.data() + range->at, give);
  range->at += give;
  range->offset += give;
  return static_cast<int>(give);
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
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  CMS_SignerInfo* si = infos && sk_CMS_SignerInfo_num(infos) > 0 ? sk_CMS_SignerInfo_value(infos, 0) : nullptr;
  if (si) {
    X509_ALGOR* digestAlgorithm = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digestAlgorithm, nullptr);
    const ASN1_OBJECT* algorithm = nullptr;
    if (digestAlgorithm) X509_ALGOR_get0(&algorithm, nullptr, nullptr, digestAlgorithm);
    if (algorithm && trust::WeakDigest(algorithm)) return Finish(NTE_BAD_ALGID, chain);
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
  std::optional<time_t> stamped;
  if (si) {
    const int at = CMS_unsigned_get_attr_by_OBJ(si, trust::TimeStampAttributeType(), -1);
    if (at >= 0) stamped = trust::CheckedTimeStamp(CMS_unsigned_get_attr(si, at), CMS_SignerInfo_get0_signature(si));
  }
  HRESULT chainResult = trust::CheckSignerChain(signer, extra, &chain, stamped);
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

bool IndirectData(PKCS7* p7, std::string* signedBytes, const EVP_MD** md, std::string* digest,
                  bool* weak = nullptr);

// A signature whose file digest, or whose signer's digest, is MD5 or SHA-1: Windows' strong
// signature policy (SHA-2 only) refuses it.
bool WeakSignature(PKCS7* p7, PKCS7_SIGNER_INFO* si) {
  std::string signedBytes, digest;
  const EVP_MD* md = nullptr;
  bool weakFileDigest = false;
  IndirectData(p7, &signedBytes, &md, &digest, &weakFileDigest);
  const bool weak = weakFileDigest ||
                    (si && si->digest_alg && si->digest_alg->algorithm && trust::WeakDigest(si->digest_alg->algorithm));
  ERR_clear_error();
  return weak;
}

// The checked time of the signer's RFC 3161 time stamp, if it carries one.
std::optional<time_t> TimeStampOf(PKCS7_SIGNER_INFO* si) {
  const int at = X509at_get_attr_by_OBJ(si->unauth_attr, trust::TimeStampAttributeType(), -1);
  return at < 0 ? std::nullopt : trust::CheckedTimeStamp(X509at_get_attr(si->unauth_attr, at), si->enc_digest);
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
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  PKCS7_SIGNER_INFO* si = infos && sk_PKCS7_SIGNER_INFO_num(infos) > 0 ? sk_PKCS7_SIGNER_INFO_value(infos, 0) : nullptr;
  const bool weak = WeakSignature(p7, si);
  const std::optional<time_t> stamped = si ? TimeStampOf(si) : std::nullopt;
  HRESULT chainResult = trust::CheckSignerChain(signer, extra, &chain, stamped);
  sk_X509_free(signers);
  PKCS7_free(p7);
  ERR_clear_error();
  if (weak) return Finish(NTE_BAD_ALGID, chain);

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

// MSI packages checked here, in one pass over the package and in chunks: the Authenticode
// digest of a compound file covers every stream but the signature's own, storage by storage
// with the entries in the order of their stored names, each storage closed by its class id.
const char kSignatureStream[] = "\x05\0D\0i\0g\0i\0t\0a\0l\0S\0i\0g\0n\0a\0t\0u\0r\0e\0";
const char kSignatureExStream[] = "\x05\0M\0s\0i\0D\0i\0g\0i\0t\0a\0l\0S\0i\0g\0n\0a\0t\0u\0r\0e\0E\0x\0";

const std::string& SignatureStreamName() {
  static const std::string& name = *new const std::string(kSignatureStream, sizeof kSignatureStream - 1);
  return name;
}
const std::string& SignatureExStreamName() {
  static const std::string& name = *new const std::string(kSignatureExStream, sizeof kSignatureExStream - 1);
  return name;
}

bool NameBefore(const std::string& a, const std::string& b) {
  const int diff = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return diff != 0 ? diff < 0 : a.size() < b.size();
}

// Storages nest as deep as the reader lets them (a few levels), so the recursion is bounded.
bool HashStorage(const trust::CompoundFile& cf, uint32_t storage, bool root, EVP_MD_CTX* md) {
  std::vector<uint32_t> children = cf.Children(storage);
  const auto& entries = cf.Entries();
  std::sort(children.begin(), children.end(),
            [&](uint32_t a, uint32_t b) { return NameBefore(entries[a].name, entries[b].name); });
  for (uint32_t c : children) {
    const auto& e = entries[c];
    if (root && (e.name == SignatureStreamName() || e.name == SignatureExStreamName())) continue;
    if (e.type == 2) {
      bool ok = true;
      if (!cf.ReadStream(c, [&](const char* p, size_t n) { ok = ok && EVP_DigestUpdate(md, p, n) == 1; }) || !ok)
        return false;
    } else if (e.type == 1) {
      if (!HashStorage(cf, c, false, md)) return false;
    }
  }
  return EVP_DigestUpdate(md, entries[storage].clsid.data(), entries[storage].clsid.size()) == 1;
}

// The DER of the signed content's value (what the signer's message digest covers) and the digest
// of the file it carries, with its algorithm.
bool IndirectData(PKCS7* p7, std::string* signedBytes, const EVP_MD** md, std::string* digest, bool* weak) {
  // Authenticode's indirect data content type.
  static ASN1_OBJECT* const kIndirectData = OBJ_txt2obj("1.3.6.1.4.1.311.2.1.4", 1);
  PKCS7* contents = p7->d.sign->contents;
  if (!contents || !kIndirectData || OBJ_cmp(contents->type, kIndirectData) != 0) return false;
  ASN1_TYPE* other = contents->d.other;
  if (!other || other->type != V_ASN1_SEQUENCE || !other->value.sequence) return false;
  const unsigned char* p = other->value.sequence->data;
  const long total = other->value.sequence->length;
  long length = 0;
  int tag = 0, cls = 0;
  const unsigned char* start = p;
  if (ASN1_get_object(&p, &length, &tag, &cls, total) & 0x80 || tag != V_ASN1_SEQUENCE) return false;
  if (length > total - (p - start)) return false;
  signedBytes->assign(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
  // SEQUENCE { data SEQUENCE, messageDigest DigestInfo }
  const unsigned char* q = p;
  long inner = 0;
  if (ASN1_get_object(&q, &inner, &tag, &cls, length) & 0x80 || tag != V_ASN1_SEQUENCE) return false;
  q += inner;
  const long rest = length - (q - p);
  if (rest <= 0) return false;
  X509_SIG* info = d2i_X509_SIG(nullptr, &q, rest);
  if (!info) return false;
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* value = nullptr;
  X509_SIG_get0(info, &alg, &value);
  const ASN1_OBJECT* algorithm = nullptr;
  X509_ALGOR_get0(&algorithm, nullptr, nullptr, alg);
  if (weak) *weak = algorithm && trust::WeakDigest(algorithm);
  *md = EVP_get_digestbyobj(algorithm);
  digest->assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), static_cast<size_t>(ASN1_STRING_length(value)));
  X509_SIG_free(info);
  return *md != nullptr;
}

// nullopt where the package carries what only the full checker judges (an extended signature's
// pre-hash, a time stamp or other unsigned attributes), or a container this reader cannot follow.
// A container whose own structure is damaged (its directory loops, say) goes no further.
std::optional<VerifyResult> VerifyMsi(const HostFile& file) {
  std::vector<trust::X509Ptr> chain;
  trust::CompoundFile cf;
  if (!cf.Open(file.fd, file.size)) {
    if (cf.refusal() == trust::CompoundFile::Refusal::kStructure) return Finish(TRUST_E_SUBJECT_FORM_UNKNOWN, chain);
    return std::nullopt;
  }
  uint32_t sigEntry = 0;
  for (uint32_t c : cf.Children(0)) {
    const auto& e = cf.Entries()[c];
    if (e.type != 2) continue;
    if (e.name == SignatureExStreamName()) return std::nullopt;
    if (e.name == SignatureStreamName()) sigEntry = c;
  }
  std::string der;
  if (sigEntry == 0 || !cf.ReadSmallStream(sigEntry, 1 << 20, &der)) return Finish(TRUST_E_NOSIGNATURE, chain);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())), PKCS7_free);
  if (!p7 || !PKCS7_type_is_signed(p7.get())) {
    ERR_clear_error();
    return Finish(TRUST_E_NOSIGNATURE, chain);
  }
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
  if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return std::nullopt;
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  // A time stamp is judged here; any other unsigned attribute (a nested signature, say), or a
  // stamp that does not verify, is left to the full checker.
  std::optional<time_t> stamped;
  if (si->unauth_attr && sk_X509_ATTRIBUTE_num(si->unauth_attr) > 0) {
    if (sk_X509_ATTRIBUTE_num(si->unauth_attr) != 1 || !(stamped = TimeStampOf(si))) return std::nullopt;
  }
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
  X509* signer = signers && sk_X509_num(signers) > 0 ? sk_X509_value(signers, 0) : nullptr;
  if (!signer) {
    sk_X509_free(signers);
    ERR_clear_error();
    return Finish(TRUST_E_NOSIGNATURE, chain);
  }
  std::vector<X509*> extra;
  STACK_OF(X509)* certs = p7->d.sign->cert;
  for (int i = 0; certs && i < sk_X509_num(certs); ++i) extra.push_back(sk_X509_value(certs, i));
  const HRESULT chainResult = trust::CheckSignerChain(signer, extra, &chain, stamped);

  // The signer's signature over its attributes, whose message digest covers the indirect data.
  std::string signedBytes, expected;
  const EVP_MD* md = nullptr;
  bool signatureOk = false, weak = false;
  if (IndirectData(p7.get(), &signedBytes, &md, &expected, &weak)) {
    BIO* content = BIO_new_mem_buf(signedBytes.data(), static_cast<int>(signedBytes.size()));
    BIO* chainBio = content ? PKCS7_dataInit(p7.get(), content) : nullptr;
    if (chainBio) {
      char buf[4096];
      while (BIO_read(chainBio, buf, sizeof buf) > 0) {
      }
      signatureOk = PKCS7_signatureVerify(chainBio, p7.get(), si, signer) == 1;
      BIO_free_all(chainBio);
    } else if (content) {
      BIO_free(content);
    }
  }
  sk_X509_free(signers);
  ERR_clear_error();
  if (weak || (si->digest_alg && si->digest_alg->algorithm && trust::WeakDigest(si->digest_alg->algorithm)))
    return Finish(NTE_BAD_ALGID, chain);
  if (!md) return Finish(TRUST_E_BAD_DIGEST, chain);

  // The package's own digest, streamed.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return Finish(TRUST_E_BAD_DIGEST, chain);
  if (!HashStorage(cf, 0, true, ctx.get())) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &digestLength) != 1) return Finish(TRUST_E_BAD_DIGEST, chain);
  if (expected.size() != digestLength || std::memcmp(expected.data(), digest, digestLength) != 0)
    return Finish(TRUST_E_BAD_DIGEST, chain);
  if (chainResult != 0) return Finish(chainResult, chain);
  if (!signatureOk) return Finish(TRUST_E_BAD_DIGEST, chain);
  return Finish(0, chain);
}

}  // namespace

uint64_t LengthBeforeSignature(const std::string& fileBytes) {
  size_t start = 0, len = 0;
  return FindSignatureBlock(fileBytes, &start, &len) ? start : fileBytes.size();
}

namespace {

// A file is checked once for as long as neither it nor the machine's roots change: a program
// that checks itself at several steps of one run reads its whole image once.
struct VerdictKey {
  std::string root;
  dev_t dev;
  ino_t ino;
  off_t size;
  long long mtime, ctime, rootsTime;
  off_t rootsSize;
  bool operator<(const VerdictKey& o) const {
    return std::tie(root, dev, ino, size, mtime, ctime, rootsTime, rootsSize) <
           std::tie(o.root, o.dev, o.ino, o.size, o.mtime, o.ctime, o.rootsTime, o.rootsSize);
  }
};

long long Nanoseconds(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// The running program's image, taken once: it cannot be written while the program runs.
struct RunningImage {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
};
const RunningImage& TheRunningImage() {
  static const RunningImage image = [] {
    RunningImage taken;
    struct stat self {};
    if (stat("/proc/self/exe", &self) == 0) taken = {true, self.st_dev, self.st_ino};
    return taken;
  }();
  return image;
}

// Never destroyed: checks can still run in destructors at exit.
std::mutex& g_verdictLock = *new std::mutex;
std::map<VerdictKey, VerifyResult>& Verdicts() {
  static auto* verdicts = new std::map<VerdictKey, VerifyResult>;
  return *verdicts;
}

VerifyResult VerifyOpenFile(const HostFile& file, const std::string& hostPath) {
  std::vector<trust::X509Ptr> none;
  switch (trust::KindOf(file.Read(0, 8))) {
    case trust::FileKind::Elf:
      return VerifyElf(file);
    case trust::FileKind::Msi:
      if (auto verdict = VerifyMsi(file)) return *verdict;
      return VerifyAuthenticode(hostPath);
    case trust::FileKind::Cab:
      return VerifyAuthenticode(hostPath);
    default:
      return Finish(TRUST_E_SUBJECT_FORM_UNKNOWN, none);
  }
}

}  // namespace

VerifyResult VerifyHostFile(const std::string& hostPath) {
  std::vector<trust::X509Ptr> none;
  HostFile file(hostPath);
  if (file.fd < 0) return Finish(CRYPT_E_FILE_ERROR, none);
  struct stat st {}, roots {};
  const std::string rootsFile = TrustedRootsFile();
  const bool keyed = fstat(file.fd, &st) == 0;
  if (stat(rootsFile.c_str(), &roots) != 0) roots = {};
  const VerdictKey key{MachineRoot(), st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim),
                       Nanoseconds(st.st_ctim), Nanoseconds(roots.st_mtim), roots.st_size};
  if (keyed) {
    std::lock_guard<std::mutex> lock(g_verdictLock);
    auto known = Verdicts().find(key);
    if (known != Verdicts().end()) return known->second;
  }
  VerifyResult verdict = VerifyOpenFile(file, hostPath);
  // File times move in steps of a few milliseconds, so a file rewritten right after its check can
  // keep them: a verdict is kept for a file that has not changed for a while, or for this very
  // program's image, which cannot be written while it runs.
  struct stat after {};
  const RunningImage& image = TheRunningImage();
  const bool running = image.known && image.dev == st.st_dev && image.ino == st.st_ino;
  if (keyed && fstat(file.fd, &after) == 0 && Nanoseconds(after.st_mtim) == key.mtime &&
      Nanoseconds(after.st_ctim) == key.ctime && after.st_size == key.size &&
      (running || std::time(nullptr) - after.st_ctim.tv_sec >= 2)) {
    std::lock_guard<std::mutex> lock(g_verdictLock);
    if (Verdicts().size() >= 256) Verdicts().clear();
    Verdicts()[key] = verdict;
  }
  return verdict;
}

}  // namespace winsim
