#include "ntlm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cstring>

namespace fakesvc::ntlm {

namespace {

constexpr char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
constexpr std::uint32_t kUnicode = 0x00000001;
constexpr std::uint32_t kRequestTarget = 0x00000004;
constexpr std::uint32_t kNtlm = 0x00000200;
constexpr std::uint32_t kAlwaysSign = 0x00008000;
constexpr std::uint32_t kTargetTypeDomain = 0x00010000;
constexpr std::uint32_t kExtendedSessionSecurity = 0x00080000;
constexpr std::uint32_t kTargetInfo = 0x00800000;

std::uint32_t Rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

std::uint16_t Read16(std::string_view m, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(m[at]) | (static_cast<std::uint8_t>(m[at + 1]) << 8));
}
std::uint32_t Read32(std::string_view m, std::size_t at) {
  return static_cast<std::uint32_t>(Read16(m, at)) | (static_cast<std::uint32_t>(Read16(m, at + 2)) << 16);
}
void Put16(std::string& m, std::size_t at, std::uint16_t v) {
  m[at] = static_cast<char>(v & 0xff);
  m[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& m, std::size_t at, std::uint32_t v) {
  Put16(m, at, static_cast<std::uint16_t>(v & 0xffff));
  Put16(m, at + 2, static_cast<std::uint16_t>(v >> 16));
}

bool HasHeader(std::string_view m, std::uint32_t type) {
  return m.size() >= 12 && std::memcmp(m.data(), kSignature, 8) == 0 && Read32(m, 8) == type;
}

// A security buffer (length, allocated, offset) at `at`; nothing when it points outside.
std::optional<std::string_view> Field(std::string_view m, std::size_t at) {
  if (m.size() < at + 8) return std::nullopt;
  std::size_t length = Read16(m, at);
  std::size_t offset = Read32(m, at + 4);
  if (offset > m.size() || length > m.size() - offset) return std::nullopt;
  return m.substr(offset, length);
}

std::string AvPair(std::uint16_t id, std::string_view value) {
  std::string pair(4, '\0');
  Put16(pair, 0, id);
  Put16(pair, 2, static_cast<std::uint16_t>(value.size()));
  return pair + std::string(value);
}

}  // namespace

Digest Md4(std::string_view data) {
  std::uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::string msg(data);
  std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  msg += '\x80';
  while (msg.size() % 64 != 56) msg += '\0';
  for (int i = 0; i < 8; ++i) msg += static_cast<char>((bits >> (8 * i)) & 0xff);

  for (std::size_t block = 0; block < msg.size(); block += 64) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = Read32(msg, block + 4 * i);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    auto f = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); };
    auto g = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (x & z) | (y & z); };
    auto hh = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };
    static const int r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = Rotl(a + f(b, c, d) + x[i], r1[i % 4]);
      a = d; d = c; c = b; b = t;
    }
    for (int i = 0; i < 16; ++i) {
      int k = (i % 4) * 4 + i / 4;
      std::uint32_t t = Rotl(a + g(b, c, d) + x[k] + 0x5a827999u, r2[i % 4]);
      a = d; d = c; c = b; b = t;
    }
    static const int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = Rotl(a + hh(b, c, d) + x[order3[i]] + 0x6ed9eba1u, r3[i % 4]);
      a = d; d = c; c = b; b = t;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d;
  }
  Digest out{};
  for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>((h[i / 4] >> (8 * (i % 4))) & 0xff);
  return out;
}

Digest HmacMd5(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int length = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &length);
  return out;
}

std::string Utf8ToUtf16Le(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t c = static_cast<std::uint8_t>(s[i]);
    int extra = c < 0x80 ? 0 : c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
    if (extra > 0) c &= (0x3f >> extra);
    for (int k = 1; k <= extra && i + k < s.size(); ++k) c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3f);
    i += 1 + extra;
    auto unit = [&out](std::uint32_t u) {
      out += static_cast<char>(u & 0xff);
      out += static_cast<char>(u >> 8);
    };
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(0xd800 | (c >> 10));
      unit(0xdc00 | (c & 0x3ff));
    } else {
      unit(c);
    }
  }
  return out;
}

std::string Utf16LeToUtf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    std::uint32_t c = Read16(s, i);
    if (c >= 0xd800 && c < 0xdc00 && i + 3 < s.size()) {
      c = 0x10000 + ((c - 0xd800) << 10) + (Read16(s, i + 2) - 0xdc00);
      i += 2;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

std::optional<std::uint32_t> ParseNegotiate(std::string_view message) {
  if (!HasHeader(message, 1) || message.size() < 16) return std::nullopt;
  return Read32(message, 12);
}

std::string MakeChallenge(const Challenge& challenge, std::string_view domain, std::string_view computer) {
  const std::string target = Utf8ToUtf16Le(domain);
  const std::string info = AvPair(2, target) + AvPair(1, Utf8ToUtf16Le(computer)) + AvPair(0, "");
  const std::uint32_t flags =
      kUnicode | kRequestTarget | kNtlm | kAlwaysSign | kTargetTypeDomain | kExtendedSessionSecurity | kTargetInfo;
  std::string m(48, '\0');
  std::memcpy(m.data(), kSignature, 8);
  Put32(m, 8, 2);
  Put16(m, 12, static_cast<std::uint16_t>(target.size()));
  Put16(m, 14, static_cast<std::uint16_t>(target.size()));
  Put32(m, 16, 48);
  Put32(m, 20, flags);
  std::memcpy(m.data() + 24, challenge.data(), challenge.size());
  Put16(m, 40, static_cast<std::uint16_t>(info.size()));
  Put16(m, 42, static_cast<std::uint16_t>(info.size()));
  Put32(m, 44, static_cast<std::uint32_t>(48 + target.size()));
  return m + target + info;
}

std::optional<Authenticate> ParseAuthenticate(std::string_view message) {
  if (!HasHeader(message, 3) || message.size() < 52) return std::nullopt;
  auto lm = Field(message, 12), nt = Field(message, 20), domain = Field(message, 28), user = Field(message, 36),
       workstation = Field(message, 44);
  if (!lm || !nt || !domain || !user || !workstation) return std::nullopt;
  Authenticate a;
  a.flags = message.size() >= 64 ? Read32(message, 60) : 0;
  a.lm_response = std::string(*lm);
  a.nt_response = std::string(*nt);
  auto text = [&a](std::string_view raw) {
    return (a.flags & kUnicode) ? Utf16LeToUtf8(raw) : std::string(raw);
  };
  a.domain = text(*domain);
  a.user = text(*user);
  a.workstation = text(*workstation);
  return a;
}

Digest NtlmV2Hash(std::string_view password, std::string_view user, std::string_view domain) {
  const Digest nt = Md4(Utf8ToUtf16Le(password));
  std::string upper(user);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return HmacMd5(std::string_view(reinterpret_cast<const char*>(nt.data()), nt.size()),
                 Utf8ToUtf16Le(upper) + Utf8ToUtf16Le(domain));
}

bool VerifyNtlmV2(const Authenticate& message, const Challenge& challenge, std::string_view password) {
  // An NTLMv2 response is a 16-byte proof followed by the client's blob; 24 bytes would be NTLMv1.
  if (message.nt_response.size() <= 24) return false;
  const Digest key = NtlmV2Hash(password, message.user, message.domain);
  const std::string blob = message.nt_response.substr(16);
  const std::string signed_data = std::string(reinterpret_cast<const char*>(challenge.data()), challenge.size()) + blob;
  const Digest proof = HmacMd5(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), signed_data);
  return CRYPTO_memcmp(proof.data(), message.nt_response.data(), proof.size()) == 0;
}

}  // namespace fakesvc::ntlm
