// Signing as signtool does it: our CMS trailer on ELF files, Authenticode through
// osslsigncode on MSI packages and cabinets. The file is replaced only once it is signed.
#include "trust/trust_internal.h"

#include "winsim/trust.h"

#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace winsim {

namespace {

// Signs one host file in place, choosing the method from the file's leading bytes. SignHostFile
// checks the digest name, reads the file and has LoadCredentials turn a PEM or PFX file into a
// key, its matching certificate and the remaining certificates, all held in one struct. An ELF
// file is then signed in memory by SignElf and written through ReplaceFile; a package or cabinet
// goes to SignAuthenticode, which runs an external program on the paths. Both routes build the
// result under another name in the target's directory and rename it over the target, so a failed
// signing leaves the old file in place.
struct Credentials {
  trust::KeyPtr key;
  trust::X509Ptr cert;
  std::vector<trust::X509Ptr> extra;
  bool pfx = false;
};

// OpenSSL calls this for an encrypted PEM key. The returned length tells it how many bytes count,
// so no terminating zero is written, and the copy is capped at the size of its buffer.
int PasswordCallback(char* buf, int size, int, void* user) {
  const std::string* pass = static_cast<const std::string*>(user);
  int n = static_cast<int>(std::min<size_t>(pass->size(), static_cast<size_t>(size)));
  std::memcpy(buf, pass->data(), static_cast<size_t>(n));
  return n;
}

bool LoadCredentials(const SignRequest& request, Credentials* creds, std::string* error) {
  std::string bytes;
  if (!trust::ReadHostFile(request.credentials, &bytes)) {
    *error = "The specified certificate file could not be read: " + request.credentials;
    return false;
  }
  std::vector<trust::X509Ptr> certs;
  // PEM is recognised by its text marker anywhere in the file, so leading text before the first
  // block does no harm; everything else is tried as PFX.
  if (bytes.find("-----BEGIN") != std::string::npos) {
    trust::BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    std::string pass = request.password;
    creds->key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, PasswordCallback, &pass));
    certs = trust::ParseCertificates(bytes);
    if (!creds->key) {
      ERR_clear_error();
      *error = "The specified file holds no private key, or its password is not correct: " + request.credentials;
      return false;
    }
  } else {
    creds->pfx = true;
    trust::BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    PKCS12* p12 = d2i_PKCS12_bio(bio.get(), nullptr);
    if (!p12) {
      ERR_clear_error();
      *error = "The specified certificate file is neither a PFX file nor PEM text: " + request.credentials;
      return false;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    // On success the caller owns the key, the certificate and the stack, so each is handed to a
    // smart pointer or freed below.
    int ok = PKCS12_parse(p12, request.password.c_str(), &key, &cert, &ca);
    PKCS12_free(p12);
    if (ok != 1) {
      ERR_clear_error();
      *error = "The specified PFX password is not correct.";
      return false;
    }
    creds->key.reset(key);
    if (cert) certs.emplace_back(cert);
    // The smart pointers take over the certificates themselves, so only the stack is freed
    // afterwards; freeing its elements too would release them twice.
    for (int i = 0; ca && i < sk_X509_num(ca); ++i) certs.emplace_back(sk_X509_value(ca, i));
    if (ca) sk_X509_free(ca);
    if (!creds->key) {
      *error = "The specified PFX file holds no private key.";
      return false;
    }
  }
  // The order in the file does not matter: the first certificate that fits the key becomes the
  // signer. With three certificates and a key that fits the second, the first and third end up in
  // extra.
  for (auto& c : certs) {
    if (!creds->cert && X509_check_private_key(c.get(), creds->key.get()) == 1)
      creds->cert = std::move(c);
    else
      creds->extra.push_back(std::move(c));
  }
  // Each certificate that does not fit leaves an entry in OpenSSL's error queue, which later calls
  // would otherwise find.
  ERR_clear_error();
  if (!creds->cert) {
    *error = "No certificate was found that matches the private key.";
    return false;
  }
  return true;
}

// Writes the new bytes beside the file and moves them over it, keeping its mode.
bool ReplaceFile(const std::string& path, const std::string& bytes, std::string* error) {
  struct stat st {};
  // Permission bits include setuid, setgid and sticky; a path that cannot be examined gets 0644.
  mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  std::string tmp = path + ".signing." + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.good()) {
      *error = "The file could not be written: " + path;
      out.close();
      unlink(tmp.c_str());
      return false;
    }
  }
  // Set before the rename, so the file does not appear under its final name with the wrong mode.
  chmod(tmp.c_str(), mode);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "The file could not be replaced: " + path + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool SignElf(const std::string& path, std::string bytes, Credentials& creds, std::string* error) {
  bytes.resize(LengthBeforeSignature(bytes));  // an earlier signature is replaced
  trust::BioPtr content(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  STACK_OF(X509)* extra = sk_X509_new_null();
  for (auto& c : creds.extra) sk_X509_push(extra, c.get());
  // Detached keeps the content out of the CMS, binary stops line-ending translation, and partial
  // delays completion until the signer has been added and CMS_final has digested the content.
  const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
  trust::CmsPtr cms(CMS_sign(nullptr, nullptr, extra, nullptr, flags));
  // Frees the stack alone: the CMS holds its own references and creds still owns the certificates.
  sk_X509_free(extra);
  bool ok = cms && CMS_add1_signer(cms.get(), creds.cert.get(), creds.key.get(), EVP_sha256(), flags) &&
            CMS_final(cms.get(), content.get(), nullptr, flags) == 1;
  unsigned char* der = nullptr;
  int n = ok ? i2d_CMS_ContentInfo(cms.get(), &der) : 0;
  ERR_clear_error();
  if (n <= 0) {
    *error = "The signature could not be made.";
    return false;
  }
  bytes.append(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  uint32_t len = static_cast<uint32_t>(n);
  // The trailer is the DER, its length in four little-endian bytes, then the eight-byte tag, so it
  // can be found from the end of the file. A DER of 1500 bytes (0x5DC) gives DC 05 00 00 and a
  // trailer of 1512 bytes.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  bytes.append("WSIMSIG1", 8);
  return ReplaceFile(path, bytes, error);
}

bool SignAuthenticode(const std::string& path, const SignRequest& request, const Credentials& creds,
                      std::string* error) {
  // Without a slash, npos + 1 wraps to 0 and the folder is empty, hence "./" below; "/a/b.msi"
  // gives "/a/".
  std::string dir = path.substr(0, path.find_last_of('/') + 1);
  if (dir.empty()) dir = "./";
  // osslsigncode writes a new file; it is made beside the package and moved over it.
  std::string scratch = dir + ".signtool-XXXXXX";
  if (!mkdtemp(scratch.data())) {
    *error = "A work folder could not be made beside " + path + ": " + std::strerror(errno);
    return false;
  }
  const std::string out = scratch + "/signed";
  std::vector<std::string> argv = {trust::OsslsigncodePath(), "sign"};
  if (creds.pfx) {
    argv.insert(argv.end(), {"-pkcs12", request.credentials});
  } else {
    // One PEM file serves as both arguments, since LoadCredentials has already found the key and
    // its certificate in it.
    argv.insert(argv.end(), {"-certs", request.credentials, "-key", request.credentials});
  }
  // The password goes through a pipe, never onto a command line.
  if (!request.password.empty()) argv.insert(argv.end(), {"-readpass", "-"});
  argv.insert(argv.end(), {"-h", request.digest, "-in", path, "-out", out});
  int status = 0;
  std::string output;
  bool ran = trust::RunProgram(argv, request.password, &status, &output);
  bool ok = ran && status == 0;
  if (ok) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) chmod(out.c_str(), st.st_mode & 07777);
    ok = rename(out.c_str(), path.c_str()) == 0;
    if (!ok) *error = "The file could not be replaced: " + path + ": " + std::strerror(errno);
  } else {
    *error = ran ? "osslsigncode could not sign " + path + ":\n" + output : "osslsigncode could not be started.";
  }
  // After a successful rename this finds nothing; after a failure it removes any partial output,
  // because rmdir needs an empty folder.
  unlink(out.c_str());
  rmdir(scratch.c_str());
  return ok;
}

}  // namespace

bool SignHostFile(const std::string& hostPath, const SignRequest& request, std::string* error) {
  std::string ignored;
  // Lets the helpers write their message without testing for null.
  if (!error) error = &ignored;
  // SignElf has SHA-256 built in, so no other name may get past this point.
  if (request.digest != "sha256") {
    *error = "The specified file digest algorithm is not supported: " + request.digest;
    return false;
  }
  std::string bytes;
  if (!trust::ReadHostFile(hostPath, &bytes)) {
    *error = "File not found: " + hostPath;
    return false;
  }
  Credentials creds;
  if (!LoadCredentials(request, &creds, error)) return false;
  switch (trust::KindOf(bytes.substr(0, 8))) {
    case trust::FileKind::Elf:
      return SignElf(hostPath, std::move(bytes), creds, error);
    case trust::FileKind::Msi:
    case trust::FileKind::Cab:
      return SignAuthenticode(hostPath, request, creds, error);
    default:
      *error = "This file format cannot be signed because it is not recognized: " + hostPath;
      return false;
  }
}

}  // namespace winsim
