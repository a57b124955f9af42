#include "RsaStrings.h"

#include <crypto++/base64.h>
#include <crypto++/filters.h>
#include <crypto++/osrng.h>
#include <crypto++/rsa.h>

#include <stdexcept>

namespace {

constexpr size_t kPlainBlock = 86;
constexpr size_t kCipherBlock = 128;

// The crypto library's errors travel as standard runtime errors with its text.
template <class F>
auto Translated(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const CryptoPP::Exception& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace

std::string RsaEncryptString(const std::string& plaintext, const std::string& publicKeyDer) {
  return Translated([&] {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSA::PublicKey key;
    CryptoPP::StringSource source(publicKeyDer, true);
    key.Load(source);
    CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(key);
    std::string out;
    size_t pos = 0;
    do {
      std::string block = plaintext.substr(pos, kPlainBlock);
      if (block.size() > encryptor.FixedMaxPlaintextLength())
        throw CryptoPP::InvalidArgument(encryptor.AlgorithmName() + ": message length of " +
                                        std::to_string(block.size()) + " exceeds the maximum of " +
                                        std::to_string(encryptor.FixedMaxPlaintextLength()) + " for this public key");
      std::string cipher(encryptor.CiphertextLength(block.size()), '\0');
      encryptor.Encrypt(rng, reinterpret_cast<const CryptoPP::byte*>(block.data()), block.size(),
                        reinterpret_cast<CryptoPP::byte*>(&cipher[0]));
      out += cipher;
      pos += kPlainBlock;
    } while (pos < plaintext.size());
    return out;
  });
}

std::string RsaDecryptString(const std::string& ciphertext, const std::string& privateKeyDer) {
  return Translated([&] {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSA::PrivateKey key;
    CryptoPP::StringSource source(privateKeyDer, true);
    key.Load(source);
    CryptoPP::RSAES_OAEP_SHA_Decryptor decryptor(key);
    std::string out;
    size_t pos = 0;
    do {
      std::string block = ciphertext.substr(pos, kCipherBlock);
      if (block.size() != decryptor.FixedCiphertextLength())
        throw CryptoPP::InvalidArgument(decryptor.AlgorithmName() + ": ciphertext length of " +
                                        std::to_string(block.size()) + " doesn't match the required length of " +
                                        std::to_string(decryptor.FixedCiphertextLength()) + " for this key");
      std::string plain(decryptor.MaxPlaintextLength(block.size()), '\0');
      CryptoPP::DecodingResult result = decryptor.Decrypt(
          rng, reinterpret_cast<const CryptoPP::byte*>(block.data()), block.size(),
          reinterpret_cast<CryptoPP::byte*>(&plain[0]));
      if (!result.isValidCoding) throw CryptoPP::InvalidCiphertext(decryptor.AlgorithmName() + ": invalid ciphertext");
      out.append(plain, 0, result.messageLength);
      pos += kCipherBlock;
    } while (pos < ciphertext.size());
    return out;
  });
}

std::string Base64Encode(const std::string& bytes) {
  return Translated([&] {
    std::string out;
    CryptoPP::StringSource(bytes, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
    return out;
  });
}

std::string Base64Decode(const std::string& text) {
  return Translated([&] {
    std::string out;
    CryptoPP::StringSource(text, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
    return out;
  });
}
