// WideCharToMultiByte and MultiByteToWideChar for UTF-8, the ANSI code page 1252 and the OEM code
// pages 437 and 850.
#include "winsim/codepage.h"

#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/strings.h"

#include <array>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

// 0x80..0x9F of code page 1252; 0 marks a byte without a character.
const char16_t k1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// 0x80..0xFF of the OEM code pages a machine may have (437 unless machine.json says otherwise).
const char16_t k437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
// Indexed by byte minus 0x80: byte 0x9B is entry 27, U+00F8 here but U+00A2 in 437. No entry is 0,
// so all upper bytes decode even under MB_ERR_INVALID_CHARS.
const char16_t k850High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557,
    0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB,
    0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9,
    0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// Stands in for malformed UTF-8 when decoding and for invalid wide characters when encoding,
// unless the caller's flags ask for an error.
constexpr wchar_t kReplacement = 0xFFFD;

// The code page a call means: the ANSI one is 1252, the OEM one the machine's.
UINT Effective(UINT cp) {
  if (cp == CP_ACP || cp == CP_THREAD_ACP) return 1252;
  // GetOEMCP yields only 65001 or a page UpperHalf knows, so CP_OEMCP cannot end in the callers'
  // unknown-page branch.
  if (cp == CP_OEMCP) return GetOEMCP();
  return cp;
}

// The upper half (0x80..0xFF) of a single-byte code page, 0 for a byte without a character;
// nullptr for a code page this machine does not have.
const char16_t* UpperHalf(UINT cp) {
  // Built once, on first use, and kept for the life of the program, so the returned pointer stays
  // valid like those of the constant tables.
  static const auto k1252 = [] {
    std::array<char16_t, 128> t{};
    // From 0xA0 on, 1252 has the same values as Unicode, so only the first 32 entries need a
    // table: byte 0xE9 is i = 0x69 and gives U+00E9.
    for (int i = 0; i < 128; ++i) t[i] = i < 32 ? k1252High[i] : static_cast<char16_t>(0x80 + i);
    return t;
  }();
  if (cp == 1252) return k1252.data();
  if (cp == 437) return k437High;
  if (cp == 850) return k850High;
  return nullptr;
}

// Decodes UTF-8; false on the first bad sequence when strict, else bad sequences become U+FFFD.
bool DecodeUtf8(const unsigned char* s, size_t n, bool strict, std::wstring& out) {
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one,
    // such as a stray continuation byte or 0xF8 and above.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // The length is checked against the input before any continuation byte is read, so a sequence
    // cut off at the end counts as bad. E2 82 AC passes and builds 0x2, 0x82, then 0x20AC.
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      else c = (c << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if (ok && ((len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000) ||
               (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF))
      ok = false;
    // A bad sequence costs one U+FFFD: the first byte is skipped, which guarantees progress, then
    // the continuation bytes after it. E2 82 41 thus gives U+FFFD and 'A', since 41 is left to be
    // decoded by itself.
    if (!ok) {
      if (strict) return false;
      out += kReplacement;
      ++i;
      while (i < n && (s[i] & 0xC0) == 0x80) ++i;
      continue;
    }
    // One wide element per code point, with no surrogate pairs, so wchar_t has to be wide enough
    // for U+10FFFF; a four-byte sequence adds 1 to the count.
    out += static_cast<wchar_t>(c);
    i += len;
  }
  return true;
}

// The cast to an unsigned type makes a negative wchar_t a huge value, so it fails the upper bound.
// Surrogates are refused even in pairs, because each element must be a whole code point.
bool ValidChar(wchar_t c) {
  auto u = static_cast<char32_t>(c);
  return u <= 0x10FFFF && !(u >= 0xD800 && u <= 0xDFFF);
}

// Ends both conversions. Count and capacity are in units of the destination, bytes or wchar_t, and
// only the copy multiplies by the unit size. Capacity 0 is a size query that leaves dest alone; a
// result that does not fit writes nothing and returns 0. No terminator is added: it is there only
// if the input included one.
int Finish(const void* produced, size_t count, size_t unit, void* dest, int capacity) {
  if (capacity == 0) return static_cast<int>(count);
  if (count > static_cast<size_t>(capacity)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dest, produced, count * unit);
  return static_cast<int>(count);
}

}  // namespace

UINT GetACP() { return 1252; }

UINT GetOEMCP() {
  auto cp = winsim::MachineFact("/locale/oem_codepage", 437);
  UINT value = cp.is_number_unsigned() ? cp.get<UINT>() : 437;
  // 65001 has no upper-half table but is accepted because both converters handle UTF-8 separately.
  // Any other page without a table, or a value that is not an unsigned number, falls back to 437.
  return value == 65001 || UpperHalf(value) ? value : 437;
}

// The whole result is gathered in a string before Finish copies it, so a conversion error leaves
// mb untouched and a size query runs the same checks as a real conversion.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount, LPSTR mb, int mbCount,
                        LPCSTR defaultChar, LPBOOL usedDefault) {
  if (!wide || wideCount == 0 || wideCount < -1 || mbCount < 0 || (mbCount > 0 && !mb)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is converted and counted too: "é" gives 2 bytes in 1252 and 3 in UTF-8.
  // An explicit count may take in embedded nulls.
  size_t n = wideCount == -1 ? std::wcslen(wide) + 1 : static_cast<size_t>(wideCount);
  std::string out;
  codePage = Effective(codePage);
  if (codePage == CP_UTF8) {
    if ((flags & ~DWORD(WC_ERR_INVALID_CHARS)) != 0) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    // UTF-8 can encode every valid character, so a default character has no role, and passing
    // either pointer is an error.
    if (defaultChar || usedDefault) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    for (size_t i = 0; i < n; ++i) {
      if (!ValidChar(wide[i])) {
        if (flags & WC_ERR_INVALID_CHARS) {
          SetLastError(ERROR_NO_UNICODE_TRANSLATION);
          return 0;
        }
        winsim::AppendUtf8(out, kReplacement);
        continue;
      }
      winsim::AppendUtf8(out, static_cast<char32_t>(wide[i]));
    }
  } else if (const char16_t* high = UpperHalf(codePage)) {
    if ((flags & ~DWORD(WC_NO_BEST_FIT_CHARS)) != 0) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    char fallback = defaultChar ? *defaultChar : '?';
    bool used = false;
    for (size_t i = 0; i < n; ++i) {
      wchar_t c = wide[i];
      if (c < 0x80) {
        out += static_cast<char>(c);
        continue;
      }
      int found = -1;
      // Exact matches only, hence WC_NO_BEST_FIT_CHARS is accepted but changes nothing. U+20AC is
      // found at k = 0 in 1252 and becomes 0x80; 437 lacks it, so the fallback is written and
      // noted in used.
      for (int k = 0; k < 128 && found < 0; ++k)
        if (high[k] && static_cast<wchar_t>(high[k]) == c) found = 0x80 + k;
      if (found < 0) used = true;
      out += found < 0 ? fallback : static_cast<char>(found);
    }
    // Set before Finish, so the caller learns of replacements from a size query or a too small
    // buffer as well.
    if (usedDefault) *usedDefault = used ? TRUE : FALSE;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Finish(out.data(), out.size(), 1, mb, mbCount);
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR mb, int mbCount, LPWSTR wide, int wideCount) {
  if (!mb || mbCount == 0 || mbCount < -1 || wideCount < 0 || (wideCount > 0 && !wide)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // As in the other direction, -1 includes the terminator in the input and in the returned count.
  size_t n = mbCount == -1 ? std::strlen(mb) + 1 : static_cast<size_t>(mbCount);
  // Unsigned bytes keep values from 0x80 up positive for the shifts, comparisons and the table
  // index.
  const auto* bytes = reinterpret_cast<const unsigned char*>(mb);
  std::wstring out;
  codePage = Effective(codePage);
  if (codePage == CP_UTF8) {
    if ((flags & ~DWORD(MB_ERR_INVALID_CHARS)) != 0) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    if (!DecodeUtf8(bytes, n, (flags & MB_ERR_INVALID_CHARS) != 0, out)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else if (const char16_t* high = UpperHalf(codePage)) {
    if ((flags & ~DWORD(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS)) != 0) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    for (size_t i = 0; i < n; ++i) {
      unsigned char b = bytes[i];
      if (b >= 0x80) {
        char16_t c = high[b - 0x80];
        if (!c && (flags & MB_ERR_INVALID_CHARS)) {
          SetLastError(ERROR_NO_UNICODE_TRANSLATION);
          return 0;
        }
        // Without the strict flag, a byte that has no character keeps its own value: 0x81 in 1252
        // becomes U+0081.
        out += c ? static_cast<wchar_t>(c) : static_cast<wchar_t>(b);
      } else {
        out += static_cast<wchar_t>(b);
      }
    }
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Finish(out.data(), out.size(), sizeof(wchar_t), wide, wideCount);
}
