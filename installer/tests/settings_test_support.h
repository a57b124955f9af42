// Keys and shipped documents for the settings tests.
#pragma once

#include "RsaStrings.h"
#include "SettingsKeys.h"

#include <winsim/filesystem.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <iterator>
#include <string>

namespace settings_test {

inline std::string DocumentPublic() { return Base64Decode(VeldInstaller::Keys::kDocumentPublicKey); }
inline std::string DocumentPrivate() { return Base64Decode(VeldInstaller::Keys::kDocumentPrivateKey); }
inline std::string ImmutablePrivate() { return Base64Decode(VeldInstaller::Keys::kImmutablePrivateKey); }
inline std::string OtherPrivate() { return Base64Decode(VeldInstaller::Keys::kUpdaterPrivateKey); }

// The public half of a PKCS#8 key, as the signing tool gets it from the key folder.
inline std::string PublicOf(const std::string& privateDer) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(privateDer.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(privateDer.size()));
  unsigned char* der = nullptr;
  const int size = key ? i2d_PUBKEY(key, &der) : 0;
  std::string out = size > 0 ? std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(size)) : std::string();
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}
inline std::string ImmutablePublic() { return PublicOf(ImmutablePrivate()); }

// A "settings" resource as the build made it (signed settings, validator, feature map).
inline std::string ShippedResource(const std::string& name) {
  winsim::filesystem::ifstream in(winsim::filesystem::path("Z:" TARN_SETTINGS_RESOURCE_DIR "/" + name),
                                  std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace settings_test
