// The server side of the NTLM proxy handshake: the challenge it sends and the check of
// the NTLMv2 answer against a known password.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fakesvc::ntlm {

using Digest = std::array<std::uint8_t, 16>;
using Challenge = std::array<std::uint8_t, 8>;

// OpenSSL 3 keeps MD4 in its legacy provider, so it is done here.
Digest Md4(std::string_view data);
Digest HmacMd5(std::string_view key, std::string_view data);
std::string Utf8ToUtf16Le(std::string_view utf8);
std::string Utf16LeToUtf8(std::string_view utf16);

// The negotiate message (type 1): its flags, or nothing when it is not one.
std::optional<std::uint32_t> ParseNegotiate(std::string_view message);

// The challenge message (type 2) with target information, so that clients answer NTLMv2.
std::string MakeChallenge(const Challenge& challenge, std::string_view domain, std::string_view computer);

struct Authenticate {
  std::uint32_t flags = 0;
  std::string lm_response, nt_response;  // raw bytes
  std::string domain, user, workstation;  // UTF-8
};
std::optional<Authenticate> ParseAuthenticate(std::string_view message);

// NTOWFv2 from the password, the user and the domain that the client named.
Digest NtlmV2Hash(std::string_view password, std::string_view user, std::string_view domain);

// True when the NTLMv2 response was made with this password for this challenge.
bool VerifyNtlmV2(const Authenticate& message, const Challenge& challenge, std::string_view password);

}  // namespace fakesvc::ntlm
