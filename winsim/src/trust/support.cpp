#include "trust/trust_internal.h"

#include "internal/host.h"
#include "winsim/machine.h"
#include "winsim/trust.h"
#include "winsim/wintrust.h"

#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace winsim::trust {

FileKind KindOf(const std::string& head) {
  if (head.size() >= 4 && head.compare(0, 4, "\x7f" "ELF") == 0) return FileKind::Elf;
  if (head.size() >= 8 && head.compare(0, 8, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8) == 0) return FileKind::Msi;
  if (head.size() >= 4 && head.compare(0, 4, "MSCF") == 0) return FileKind::Cab;
  return FileKind::Unknown;
}

std::vector<X509Ptr> ParseCertificates(const std::string& bytes) {
  std::vector<X509Ptr> out;
  if (bytes.find("-----BEGIN") != std::string::npos) {
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(cert);
    ERR_clear_error();
    return out;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()))) out.emplace_back(cert);
  ERR_clear_error();
  return out;
}

std::string CertificateDer(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

namespace {

// The bytes of an open regular file of `size` bytes, as far as they can be read.
std::string ReadOpenFile(int fd, off_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace

bool ReadHostFile(const std::string& path, std::string* bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return false;
  }
  *bytes = ReadOpenFile(fd, st.st_size);
  close(fd);
  return true;
}

namespace {

// The machine's roots as last parsed, with the version of the file they came from: decoding the
// certificates is most of the work of building a chain, and every check builds one. The file is
// only ever replaced whole (AddTrustedRoot renames a new one into place).
struct ParsedRoots {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime {}, ctime {};
  std::shared_ptr<const std::vector<X509Ptr>> certs;

  bool Of(const std::string& file, const struct stat& st) const {
    return certs && path == file && dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
           mtime.tv_sec == st.st_mtim.tv_sec && mtime.tv_nsec == st.st_mtim.tv_nsec &&
           ctime.tv_sec == st.st_ctim.tv_sec && ctime.tv_nsec == st.st_ctim.tv_nsec;
  }
};

std::shared_ptr<const std::vector<X509Ptr>> TrustedRoots() {
  static std::mutex lock;
  static auto* parsed = new ParsedRoots;  // checks can still run in destructors at exit
  const std::string file = TrustedRootsFile();
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    return std::make_shared<const std::vector<X509Ptr>>();
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    if (parsed->Of(file, st)) {
      close(fd);
      return parsed->certs;
    }
  }
  // Read from the file that was looked at: the version and the certificates go together.
  auto certs = std::make_shared<const std::vector<X509Ptr>>(ParseCertificates(ReadOpenFile(fd, st.st_size)));
  close(fd);
  std::lock_guard<std::mutex> guard(lock);
  *parsed = ParsedRoots{file, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, certs};
  return certs;
}

}  // namespace

StorePtr TrustedRootStore() {
  StorePtr store(X509_STORE_new());
  // Held for the loop: the list may be the only owner of its certificates (an empty list, or a
  // newer file parsed meanwhile by another check).
  const std::shared_ptr<const std::vector<X509Ptr>> roots = TrustedRoots();
  for (const auto& cert : *roots) X509_STORE_add_cert(store.get(), cert.get());
  ERR_clear_error();
  return store;
}

namespace {

HRESULT ChainError(int err) {
  switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CERT_E_EXPIRED;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return CERT_E_CHAINING;
    case X509_V_ERR_INVALID_PURPOSE:
      return CERT_E_WRONG_USAGE;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return TRUST_E_CERT_SIGNATURE;
    default:
      return TRUST_E_SUBJECT_NOT_TRUSTED;
  }
}

}  // namespace

HRESULT CheckSignerChain(X509* signer, const std::vector<X509*>& extra, std::vector<X509Ptr>* chain,
                         std::optional<time_t> at) {
  StorePtr store = TrustedRootStore();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (X509* c : extra) sk_X509_push(untrusted, c);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  HRESULT hr = TRUST_E_SUBJECT_NOT_TRUSTED;
  if (ctx && X509_STORE_CTX_init(ctx, store.get(), signer, untrusted) == 1) {
    // The code-signing usage is checked below: OpenSSL has no code-signing purpose to set.
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_ANY);
    // A time-stamped signature is judged at its time stamp, as Windows does: it stays good once
    // its certificate has expired.
    if (at) X509_STORE_CTX_set_time(ctx, 0, *at);
    int ok = X509_verify_cert(ctx);
    hr = ok == 1 ? 0 : ChainError(X509_STORE_CTX_get_error(ctx));
    if (STACK_OF(X509)* built = X509_STORE_CTX_get1_chain(ctx)) {
      for (int i = 0; i < sk_X509_num(built); ++i) {
        X509* c = sk_X509_value(built, i);
        X509_up_ref(c);
        chain->emplace_back(c);
      }
      sk_X509_pop_free(built, X509_free);
    }
  }
  if (ctx) X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  if (chain->empty()) {
    X509_up_ref(signer);
    chain->emplace_back(signer);
  }
  // A certificate without extended usages is good for every usage, as on Windows.
  if (hr == 0 && (X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) &&
      !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN))
    hr = CERT_E_WRONG_USAGE;
  ERR_clear_error();
  return hr;
}

const ASN1_OBJECT* TimeStampAttributeType() {
  static const ASN1_OBJECT* const type = OBJ_txt2obj("1.3.6.1.4.1.311.3.3.1", 1);
  return type;
}

std::optional<time_t> CheckedTimeStamp(X509_ATTRIBUTE* stamp, const ASN1_OCTET_STRING* signatureValue) {
  if (!stamp || !signatureValue || X509_ATTRIBUTE_count(stamp) != 1) return std::nullopt;
  const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(stamp, 0);
  if (!value || value->type != V_ASN1_SEQUENCE || !value->value.sequence) return std::nullopt;
  // The attribute's value is the time-stamp token: signed data whose content is the stamp's facts.
  const unsigned char* p = value->value.sequence->data;
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> token(d2i_PKCS7(nullptr, &p, value->value.sequence->length),
                                                       PKCS7_free);
  if (!token || !PKCS7_type_is_signed(token.get())) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::optional<time_t> when;
  if (TS_TST_INFO* info = PKCS7_to_TS_TST_INFO(token.get())) {
    struct tm parts {};
    const ASN1_GENERALIZEDTIME* time = TS_TST_INFO_get_time(info);
    if (time && ASN1_TIME_to_tm(time, &parts) == 1) when = timegm(&parts);
    TS_TST_INFO_free(info);
  }
  if (!when) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The authority's chain is judged at the stamp's time too: stamps outlive their authorities'
  // certificates.
  StorePtr store = TrustedRootStore();
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), *when);
  TS_VERIFY_CTX* ctx = TS_VERIFY_CTX_new();
  BIO* data = BIO_new_mem_buf(signatureValue->data, signatureValue->length);
  bool verified = false;
  if (ctx && data) {
    TS_VERIFY_CTX_set_flags(ctx, TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
    TS_VERIFY_CTX_set_store(ctx, store.release());  // the context owns both from here
    TS_VERIFY_CTX_set_data(ctx, data);
    data = nullptr;
    verified = TS_RESP_verify_token(ctx, token.get()) == 1;
  }
  if (data) BIO_free(data);
  if (ctx) TS_VERIFY_CTX_free(ctx);
  ERR_clear_error();
  return verified ? when : std::nullopt;
}

bool WeakDigest(const ASN1_OBJECT* algorithm) {
  switch (OBJ_obj2nid(algorithm)) {
    case NID_md2:
    case NID_md4:
    case NID_md5:
    case NID_sha1:
    case NID_md5_sha1:
      return true;
    default:
      return false;
  }
}

bool RunProgram(const std::vector<std::string>& argv, const std::string& input, int* status, std::string* output) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  // Windows hands a child no handle it did not ask for: a file this process writes must not stay
  // open in the helper, where it would keep the file from being started or removed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc;
  {
    detail::ForkMark mark;
    rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return false;
  }
  if (!input.empty()) {
    // A child that does not read its input must not end this process.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    size_t written = 0;
    while (written < input.size()) {
      ssize_t n = write(in[1], input.data() + written, input.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    sigaction(SIGPIPE, &previous, nullptr);
  }
  close(in[1]);
  output->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output->append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  return true;
}

std::string OsslsigncodePath() {
#ifdef WINSIM_OSSLSIGNCODE
  return WINSIM_OSSLSIGNCODE;
#else
  return "/usr/bin/osslsigncode";
#endif
}

}  // namespace winsim::trust

namespace winsim {

std::string TrustedRootsFile() { return MachineRoot() + "/trust/roots.pem"; }

std::string TrustedRootsPem() {
  std::string pem;
  trust::ReadHostFile(TrustedRootsFile(), &pem);
  return pem;
}

bool AddTrustedRoot(const std::string& hostFile, std::string* error, int* added) {
  if (added) *added = 0;
  std::string bytes;
  if (!trust::ReadHostFile(hostFile, &bytes)) {
    if (error) *error = "cannot read " + hostFile + ": " + std::strerror(errno);
    return false;
  }
  auto certs = trust::ParseCertificates(bytes);
  if (certs.empty()) {
    if (error) *error = hostFile + " holds no certificate";
    return false;
  }
  const std::string dir = MachineRoot() + "/trust";
  mkdir(MachineRoot().c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  // Other processes of the machine may add roots at the same time.
  int lockFd = open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd >= 0) flock(lockFd, LOCK_EX);
  std::string current;
  trust::ReadHostFile(TrustedRootsFile(), &current);
  std::vector<std::string> known;
  for (auto& c : trust::ParseCertificates(current)) known.push_back(trust::CertificateDer(c.get()));
  std::string text = current;
  int count = 0;
  for (auto& c : certs) {
    std::string der = trust::CertificateDer(c.get());
    bool have = false;
    for (const auto& k : known) have = have || k == der;
    if (have) continue;
    known.push_back(der);
    trust::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), c.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    if (!text.empty() && text.back() != '\n') text += '\n';
    text.append(data, static_cast<size_t>(n));
    ++count;
  }
  bool ok = true;
  if (count) {
    std::string tmp = TrustedRootsFile() + ".tmp." + std::to_string(getpid());
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      ok = out.good();
    }
    ok = ok && rename(tmp.c_str(), TrustedRootsFile().c_str()) == 0;
    if (!ok) {
      unlink(tmp.c_str());
      if (error) *error = "cannot write " + TrustedRootsFile();
    }
  }
  if (lockFd >= 0) close(lockFd);
  if (ok && added) *added = count;
  return ok;
}

namespace detail {

void InitTrustedRoots() {
  const char* dir = std::getenv(WINSIM_TRUSTED_ROOTS_DIR_ENV);
  if (!dir || !*dir) return;
  DIR* d = opendir(dir);
  if (!d) return;
  std::vector<std::string> files;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    if (ext == ".pem" || ext == ".crt" || ext == ".cer") files.push_back(std::string(dir) + "/" + name);
  }
  closedir(d);
  for (const auto& f : files) AddTrustedRoot(f, nullptr);
}

}  // namespace detail

}  // namespace winsim
