// WideCharToMultiByte and MultiByteToWideChar for UTF-8 and the ANSI code page 1252.
#include "winsim/codepage.h"

#include "winsim/errors.h"
#include "winsim/strings.h"

#include <cstring>
#include <cwchar>
#include <string>

namespace {

// 0x80..0x9F of code page 1252; 0 marks a byte without a character.
const char16_t k1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

constexpr wchar_t kReplacement = 0xFFFD;

bool IsAnsi(UINT cp) { return cp == CP_ACP || cp == CP_THREAD_ACP || cp == CP_OEMCP || cp == 1252; }

// Decodes UTF-8; false on the first bad sequence when strict, else bad sequences become U+FFFD.
bool DecodeUtf8(const unsigned char* s, size_t n, bool strict, std::wstring& out) {
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      else c = (c << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if (ok && ((len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000) ||
               (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF))
      ok = false;
    if (!ok) {
      if (strict) return false;
      out += kReplacement;
      ++i;
      while (i < n && (s[i] & 0xC0) == 0x80) ++i;
      continue;
    }
    out += static_cast<wchar_t>(c);
    i += len;
  }
  return true;
}

bool ValidChar(wchar_t c) {
  auto u = static_cast<char32_t>(c);
  return u <= 0x10FFFF && !(u >= 0xD800 && u <= 0xDFFF);
}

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

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount, LPSTR mb, int mbCount,
                        LPCSTR defaultChar, LPBOOL usedDefault) {
  if (!wide || wideCount == 0 || wideCount < -1 || mbCount < 0 || (mbCount > 0 && !mb)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = wideCount == -1 ? std::wcslen(wide) + 1 : static_cast<size_t>(wideCount);
  std::string out;
  if (codePage == CP_UTF8) {
    if ((flags & ~DWORD(WC_ERR_INVALID_CHARS)) != 0) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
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
  } else if (IsAnsi(codePage)) {
    if ((flags & ~DWORD(WC_NO_BEST_FIT_CHARS)) != 0) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    char fallback = defaultChar ? *defaultChar : '?';
    bool used = false;
    for (size_t i = 0; i < n; ++i) {
      wchar_t c = wide[i];
      if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
        out += static_cast<char>(c);
        continue;
      }
      int found = -1;
      for (int k = 0; k < 32; ++k)
        if (k1252High[k] && static_cast<wchar_t>(k1252High[k]) == c) found = 0x80 + k;
      if (found < 0) used = true;
      out += found < 0 ? fallback : static_cast<char>(found);
    }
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
  size_t n = mbCount == -1 ? std::strlen(mb) + 1 : static_cast<size_t>(mbCount);
  const auto* bytes = reinterpret_cast<const unsigned char*>(mb);
  std::wstring out;
  if (codePage == CP_UTF8) {
    if ((flags & ~DWORD(MB_ERR_INVALID_CHARS)) != 0) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    if (!DecodeUtf8(bytes, n, (flags & MB_ERR_INVALID_CHARS) != 0, out)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else if (IsAnsi(codePage)) {
    if ((flags & ~DWORD(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS)) != 0) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    for (size_t i = 0; i < n; ++i) {
      unsigned char b = bytes[i];
      if (b >= 0x80 && b < 0xA0) {
        char16_t c = k1252High[b - 0x80];
        if (!c && (flags & MB_ERR_INVALID_CHARS)) {
          SetLastError(ERROR_NO_UNICODE_TRANSLATION);
          return 0;
        }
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
