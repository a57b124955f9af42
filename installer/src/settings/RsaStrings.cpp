/*
 * Encrypts and decrypts strings with RSA-OAEP and turns bytes into Base64 text and back. Each RSA
 * function parses its DER key, sets up one OAEP context for it and runs that context over the
 * input piece by piece, joining the results. Key and context sit in owning pointers, so an error
 * thrown halfway frees both. The fixed block sizes belong to a key with a 128-byte modulus. The
 * Base64 pair shares one alphabet table and is independent of the keys.
 */
#include "RsaStrings.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace {

// OAEP with SHA-1 costs 2 * 20 + 2 = 42 bytes, so a 128-byte modulus leaves 128 - 42 = 86 bytes of
// text per block.
constexpr size_t kPlainBlock = 86;
constexpr size_t kCipherBlock = 128;
constexpr char kScheme[] = "RSA/OAEP-MGF1(SHA-1)";

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Context = std::unique_ptr<EVP_PKEY_CTX, ContextFree>;

// Only an RSA key will do, in the form the documents' keys have always had.
Key RsaKey(EVP_PKEY* key) {
  // Ownership is taken before the checks, so a key of another type is freed when the throw
  // unwinds. A null key from a failed parse ends in the same error.
  Key owned(key);
  if (!owned || EVP_PKEY_get_base_id(owned.get()) != EVP_PKEY_RSA) throw std::runtime_error("BER decode error");
  return owned;
}

Key PublicKey(const std::string& der) {
  // The d2i functions move the pointer they are given past what they parsed, so they get a local
  // one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return RsaKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

Key PrivateKey(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) throw std::runtime_error("BER decode error");
  // The key doesn't need info once it is built, so info is freed here, before RsaKey can throw.
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  return RsaKey(key);
}

// OAEP with SHA-1 and MGF1-SHA-1 and no label: OpenSSL's defaults for the padding.
Context OaepContext(const Key& key, bool encrypt) {
  Context context(EVP_PKEY_CTX_new(key.get(), nullptr));
  // The order matters: the padding can only be set once init has chosen the operation, and the two
  // digests only once the padding is OAEP. These calls report failure as zero or a negative
  // number, hence the comparison with <= 0.
  if (!context || (encrypt ? EVP_PKEY_encrypt_init(context.get()) : EVP_PKEY_decrypt_init(context.get())) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha1()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha1()) <= 0)
    throw std::runtime_error(std::string(kScheme) + ": cannot be set up");
  return context;
}

// What `block` makes of each piece of `size` bytes of the text, joined; an empty text is one
// empty piece.
template <class F>
std::string ByBlocks(const std::string& text, size_t size, F block) {
  std::string out;
  size_t pos = 0;
  // The test comes last so that an empty text still passes through block once: encrypting it gives
  // one full cipher block, not an empty string. A text of 200 bytes in pieces of 86 is cut into
  // 86, 86 and 28.
  do {
    out += block(text.substr(pos, size));
    pos += size;
  } while (pos < text.size());
  return out;
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string RsaEncryptString(const std::string& plaintext, const std::string& publicKeyDer) {
  const Key key = PublicKey(publicKeyDer);
  const Context context = OaepContext(key, true);
  const size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  // The same 42 bytes of OAEP overhead, for the actual key: a 64-byte modulus takes 22 bytes at
  // most. The comparison keeps the unsigned subtraction from wrapping for a tiny modulus.
  const size_t maximum = modulus > 42 ? modulus - 42 : 0;
  return ByBlocks(plaintext, kPlainBlock, [&](const std::string& block) {
    if (block.size() > maximum)
      throw std::runtime_error(std::string(kScheme) + ": message length of " + std::to_string(block.size()) +
                               " exceeds the maximum of " + std::to_string(maximum) + " for this public key");
    std::string cipher(modulus, '\0');
    // Goes in as the room in the buffer and comes back as the number of bytes written.
    size_t length = cipher.size();
    if (EVP_PKEY_encrypt(context.get(), reinterpret_cast<unsigned char*>(&cipher[0]), &length,
                         reinterpret_cast<const unsigned char*>(block.data()), block.size()) <= 0)
      throw std::runtime_error(std::string(kScheme) + ": encryption failed");
    cipher.resize(length);
    return cipher;
  });
}

std::string RsaDecryptString(const std::string& ciphertext, const std::string& privateKeyDer) {
  const Key key = PrivateKey(privateKeyDer);
  const Context context = OaepContext(key, false);
  const size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  return ByBlocks(ciphertext, kCipherBlock, [&](const std::string& block) {
    // Pieces are at most 128 bytes, so a key with a larger modulus fails on the first one. A
    // truncated last piece and an empty ciphertext, which arrives as one piece of 0 bytes, are
    // refused here too.
    if (block.size() != modulus)
      throw std::runtime_error(std::string(kScheme) + ": ciphertext length of " + std::to_string(block.size()) +
                               " doesn't match the required length of " + std::to_string(modulus) + " for this key");
    std::string plain(modulus, '\0');
    // The length of the text is known only after decryption, so the buffer starts at modulus size
    // and is cut down; a full block shrinks from 128 to 86 bytes.
    size_t length = plain.size();
    if (EVP_PKEY_decrypt(context.get(), reinterpret_cast<unsigned char*>(&plain[0]), &length,
                         reinterpret_cast<const unsigned char*>(block.data()), block.size()) <= 0)
      throw std::runtime_error(std::string(kScheme) + ": invalid ciphertext");
    plain.resize(length);
    return plain;
  });
}

std::string Base64Encode(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours. "Man" is
    // 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (bytes.size() - i == 1) {
    // One byte left over fills two characters, the second padded with four zero bits: "M" becomes
    // "TQ==".
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::string Base64Decode(const std::string& text) {
  signed char value[256];
  for (auto& v : value) v = -1;
  for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    const int v = value[static_cast<unsigned char>(c)];
    if (v < 0) continue;
    // At most 6 bits wait when a character adds its 6, so no more than 12 count at a time and the
    // mask to 24 loses none of them.
    bits = (bits << 6 | static_cast<unsigned>(v)) & 0xFFFFFF;
    count += 6;
    // In "TQ==" the T leaves 6 bits waiting, the Q makes 12, the upper 8 go out as "M" and 4
    // remain.
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // Bits that make no whole byte at the end are dropped.
  return out;
}
