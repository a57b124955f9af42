#include "signing_fixtures.h"

#include "trust/trust_internal.h"

#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

namespace winsim::testing {

Credential Mint(const Credential* issuer, const std::string& name, long notBefore, long notAfter, const char* usage) {
  static int serial = 1000;
  Credential c;
  c.key.reset(EVP_RSA_gen(2048));
  c.cert.reset(X509_new());
  X509* x = c.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(x), notAfter);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(issuer ? issuer->cert.get() : x));
  X509_set_pubkey(x, c.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> extensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                                                         {NID_key_usage, "critical,keyCertSign"}};
  if (usage) {
    const std::string eku = std::string(std::strcmp(usage, "timeStamping") == 0 ? "critical," : "") + usage;
    extensions = {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_key_usage, "critical,digitalSignature"},
                  {NID_ext_key_usage, eku}};
  }
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, issuer ? issuer->key.get() : c.key.get(), EVP_sha256());
  return c;
}

std::string Pem(const Credential& c, bool withKey) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (withKey) PEM_write_bio_PrivateKey(bio, c.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_X509(bio, c.cert.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

namespace {

// The genTime of the stamps made here.
int StampTime(TS_RESP_CTX*, void* data, long* sec, long* usec) {
  *sec = *static_cast<long*>(data);
  *usec = 0;
  return 1;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string TimeStampToken(const Credential& authority, const std::string& bytes, long at) {
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  TS_REQ* req = TS_REQ_new();
  TS_REQ_set_version(req, 1);
  TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
  X509_ALGOR* algorithm = X509_ALGOR_new();
  X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
  TS_MSG_IMPRINT_set_algo(imprint, algorithm);
  TS_MSG_IMPRINT_set_msg(imprint, digest, sizeof digest);
  TS_REQ_set_msg_imprint(req, imprint);
  TS_REQ_set_cert_req(req, 1);
  BIO* request = BIO_new(BIO_s_mem());
  i2d_TS_REQ_bio(request, req);
  TS_RESP_CTX* ctx = TS_RESP_CTX_new();
  TS_RESP_CTX_set_signer_cert(ctx, authority.cert.get());
  TS_RESP_CTX_set_signer_key(ctx, authority.key.get());
  ASN1_OBJECT* policy = OBJ_txt2obj("1.3.6.1.4.1.4146.2.3", 1);
  TS_RESP_CTX_set_def_policy(ctx, policy);
  ASN1_OBJECT_free(policy);
  TS_RESP_CTX_add_md(ctx, EVP_sha256());
  TS_RESP_CTX_set_time_cb(ctx, StampTime, &at);
  TS_RESP* response = TS_RESP_create_response(ctx, request);
  std::string der;
  if (PKCS7* token = response ? TS_RESP_get_token(response) : nullptr) {
    unsigned char* out = nullptr;
    const int n = i2d_PKCS7(token, &out);
    if (n > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
  }
  TS_RESP_free(response);
  TS_RESP_CTX_free(ctx);
  BIO_free(request);
  X509_ALGOR_free(algorithm);
  TS_MSG_IMPRINT_free(imprint);
  TS_REQ_free(req);
  return der;
}

std::string SignElfWith(const std::string& hostPath, const Credential& signer, const EVP_MD* digest,
                        const Credential* authority, long stampAt, bool stampThisSignature) {
  std::string bytes = ReadBytes(hostPath);
  BIO* content = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
  CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
  CMS_SignerInfo* si = CMS_add1_signer(cms, signer.cert.get(), signer.key.get(), digest, flags);
  const bool made = si && CMS_final(cms, content, nullptr, flags) == 1;
  BIO_free(content);
  std::string error = made ? "" : "the signature could not be made";
  if (made && authority) {
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
    std::string stamped(reinterpret_cast<const char*>(value->data), static_cast<size_t>(value->length));
    if (!stampThisSignature) stamped[0] ^= 1;
    const std::string token = TimeStampToken(*authority, stamped, stampAt);
    if (token.empty() || CMS_unsigned_add1_attr_by_OBJ(si, winsim::trust::TimeStampAttributeType(), V_ASN1_SEQUENCE,
                                                       token.data(), static_cast<int>(token.size())) != 1)
      error = "the time stamp could not be made";
  }
  unsigned char* der = nullptr;
  const int n = error.empty() ? i2d_CMS_ContentInfo(cms, &der) : 0;
  CMS_ContentInfo_free(cms);
  if (n <= 0) return error.empty() ? "the signature could not be written" : error;
  bytes.append(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((static_cast<uint32_t>(n) >> (8 * i)) & 0xff));
  bytes.append("WSIMSIG1", 8);
  std::ofstream(hostPath, std::ios::binary | std::ios::trunc) << bytes;
  return "";
}

std::string SignAuthenticodeWith(const std::string& hostPath, const std::string& signerPem, const std::string& digest,
                                 const std::string& authorityPem, long stampAt) {
  const std::string out = hostPath + ".signed";
  std::vector<std::string> argv = {winsim::trust::OsslsigncodePath(), "sign", "-certs", signerPem, "-key", signerPem,
                                   "-h", digest};
  if (!authorityPem.empty())
    argv.insert(argv.end(), {"-TSA-certs", authorityPem, "-TSA-key", authorityPem, "-TSA-time", std::to_string(stampAt)});
  argv.insert(argv.end(), {"-in", hostPath, "-out", out});
  int status = 0;
  std::string output;
  if (!winsim::trust::RunProgram(argv, "", &status, &output)) return "osslsigncode could not be started";
  if (status != 0) return output;
  std::filesystem::rename(out, hostPath);
  return "";
}

}  // namespace winsim::testing
