#include "update_service.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fakesvc {

namespace {

std::mutex g_mutex;
std::string g_keyDer;

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string Unbase64(std::string text) {
  std::string clean;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') clean += c;
  std::string out(3 * (clean.size() / 4) + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::string();
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// RSA-OAEP with SHA-1 in blocks of 86 bytes, as the installer's decryption reads them.
std::string Encrypt(const std::string& plaintext) {
  std::string der;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    der = g_keyDer;
  }
  if (der.empty()) throw std::invalid_argument("the update service has no updater key");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())),
                                                          &EVP_PKEY_free);
  if (!key) throw std::invalid_argument("the updater key does not read");
  std::string out;
  for (size_t at = 0; at < plaintext.size() || (at == 0 && plaintext.empty()); at += 86) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                    &EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) <= 0)
      throw std::invalid_argument("cannot set up the encryption");
    const std::string block = plaintext.substr(at, 86);
    size_t size = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(block.data());
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &size, in, block.size()) <= 0)
      throw std::invalid_argument("cannot encrypt");
    std::vector<unsigned char> cipher(size);
    if (EVP_PKEY_encrypt(ctx.get(), cipher.data(), &size, in, block.size()) <= 0)
      throw std::invalid_argument("cannot encrypt");
    out.append(reinterpret_cast<const char*>(cipher.data()), size);
    if (plaintext.empty()) break;
  }
  return Base64(out);
}

nlohmann::json VersionObject(const std::string& text) {
  unsigned long parts[4] = {0, 0, 0, 0};
  std::istringstream in(text);
  char dot = 0;
  if (!(in >> parts[0] >> dot >> parts[1] >> dot >> parts[2] >> dot >> parts[3]))
    throw std::invalid_argument("\"version\" of an update is \"a.b.c.d\"");
  return {{"major", parts[0]}, {"minor", parts[1]}, {"build", parts[2]}, {"revision", parts[3]}};
}

}  // namespace

void SetUpdaterPublicKey(const std::string& base64Der) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_keyDer = Unbase64(base64Der);
}

nlohmann::json ExpandUpdateScript(const nlohmann::json& entry) {
  if (!entry.is_object() || !entry.contains("update")) return entry;
  const auto& update = entry["update"];
  if (!update.is_object()) throw std::invalid_argument("\"update\" is an object");
  if (entry.contains("body")) throw std::invalid_argument("an entry has \"update\" or \"body\", not both");
  nlohmann::json answer = update;
  if (answer.contains("version") && answer["version"].is_string())
    answer["version"] = VersionObject(answer["version"].get<std::string>());
  if (answer.contains("publishers") && answer["publishers"].is_array())
    for (auto& p : answer["publishers"])
      if (p.is_string()) p = Encrypt(p.get<std::string>());
  nlohmann::json out = entry;
  out.erase("update");
  out["body"] = answer;
  return out;
}

}  // namespace fakesvc
