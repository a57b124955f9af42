// String helpers of the signed documents: RSA-OAEP in blocks, and Base64.
// The RSA helpers raise std::runtime_error with a text that says what failed.
#pragma once

#include <string>

// Plaintext in blocks of at most 86 bytes, each RSAES-OAEP (SHA-1, MGF1-SHA-1) into 128 bytes.
// publicKeyDer is an X.509 SubjectPublicKeyInfo.
std::string RsaEncryptString(const std::string& plaintext, const std::string& publicKeyDer);
// Ciphertext in blocks of 128 bytes; privateKeyDer is a PKCS#8 PrivateKeyInfo.
std::string RsaDecryptString(const std::string& ciphertext, const std::string& privateKeyDer);

// Standard alphabet, "=" padding, no line breaks.
std::string Base64Encode(const std::string& bytes);
// Characters outside the alphabet (padding, line breaks, blanks) are skipped.
std::string Base64Decode(const std::string& text);
