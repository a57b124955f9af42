// The NTLM pieces against published values, and the check of a full answer.
#include "ntlm.h"
#include "wire.h"

#include <gtest/gtest.h>

using namespace fakesvc::ntlm;

namespace {

std::string Hex(const Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string Bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

TEST(Ntlm, Md4AndNtHash) {
  EXPECT_EQ(Hex(Md4("")), "31d6cfe0d16ae931b73c59d7e0c089c0");
  EXPECT_EQ(Hex(Md4("abc")), "a448017aaf21d8525fc10ae87aa6729d");
  EXPECT_EQ(Hex(Md4("12345678901234567890123456789012345678901234567890123456789012345678901234567890")),
            "e33b4ddc9c38f2199c3e7b164fcc0536");
  EXPECT_EQ(Hex(Md4(Utf8ToUtf16Le("Password"))), "a4f49c406510bdcab6824ee7c30fd852");
}

TEST(Ntlm, Version2AnswerOfThePublishedExample) {
  EXPECT_EQ(Hex(NtlmV2Hash("Password", "User", "Domain")), "0c868a403bfd7a93a3001ef22ef02e3f");
  const Challenge server = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const std::string blob = Bytes(
      "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000"
      "02000c0044006f006d00610069006e00" "01000c00530065007200760065007200" "00000000" "00000000");
  Authenticate a;
  a.user = "User";
  a.domain = "Domain";
  a.nt_response = Bytes("68cd0ab851e51c96aabc927bebef6a1c") + blob;
  EXPECT_TRUE(VerifyNtlmV2(a, server, "Password"));
  EXPECT_FALSE(VerifyNtlmV2(a, server, "password"));
  Authenticate other_user = a;
  other_user.user = "Usr";
  EXPECT_FALSE(VerifyNtlmV2(other_user, server, "Password"));
  Authenticate tampered = a;
  tampered.nt_response.back() ^= 1;
  EXPECT_FALSE(VerifyNtlmV2(tampered, server, "Password"));
  Authenticate v1 = a;
  v1.nt_response.resize(24);
  EXPECT_FALSE(VerifyNtlmV2(v1, server, "Password"));
}

TEST(Ntlm, MessagesAreParsedWithinTheirBounds) {
  const Challenge c = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::string challenge = MakeChallenge(c, "CORP", "PROXY");
  EXPECT_EQ(challenge.substr(0, 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(challenge.substr(24, 8), std::string("\1\2\3\4\5\6\7\x8", 8));
  EXPECT_FALSE(ParseNegotiate(challenge));
  EXPECT_FALSE(ParseAuthenticate(challenge));

  // An authenticate message whose user field points past its end.
  std::string bad(64, '\0');
  bad.replace(0, 8, std::string("NTLMSSP\0", 8));
  bad[8] = 3;
  bad[36] = 10;   // length
  bad[40] = 60;   // offset
  EXPECT_FALSE(ParseAuthenticate(bad));
  bad[36] = 4;
  EXPECT_TRUE(ParseAuthenticate(bad));
  EXPECT_EQ(fakesvc::Base64Decode(fakesvc::Base64Encode(challenge)), challenge);
}

}  // namespace
