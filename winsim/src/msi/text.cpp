// Text and status conversions shared by the installer area.
#include "msi_internal.h"

#include "winsim/strings.h"

namespace winsim::msi {

namespace {

// 0x80..0x9F of code page 1252; 0 marks the five undefined bytes.
const char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

std::string ToAnsi(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t w : text) {
    const auto c = static_cast<char32_t>(w);
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    char mapped = '?';
    for (int i = 0; i < 32; ++i)
      if (kCp1252High[i] && kCp1252High[i] == c) mapped = static_cast<char>(0x80 + i);
    out += mapped;
  }
  return out;
}

std::wstring FromAnsi(const char* text) {
  std::wstring out;
  if (!text) return out;
  for (const char* p = text; *p; ++p) {
    const auto b = static_cast<unsigned char>(*p);
    if (b >= 0x80 && b < 0xA0)
      out += kCp1252High[b - 0x80] ? static_cast<wchar_t>(kCp1252High[b - 0x80]) : static_cast<wchar_t>(b);
    else
      out += static_cast<wchar_t>(b);
  }
  return out;
}

UINT TakeStatus(GError** error, UINT fallback) {
  if (!error || !*error) return fallback;
  UINT status = fallback;
  if ((*error)->domain == LIBMSI_RESULT_ERROR) {
    switch ((*error)->code) {
      case LIBMSI_RESULT_ACCESS_DENIED: status = ERROR_ACCESS_DENIED; break;
      case LIBMSI_RESULT_INVALID_HANDLE: status = ERROR_INVALID_HANDLE; break;
      case LIBMSI_RESULT_NOT_ENOUGH_MEMORY: status = ERROR_NOT_ENOUGH_MEMORY; break;
      case LIBMSI_RESULT_INVALID_DATA: status = ERROR_INVALID_DATA; break;
      case LIBMSI_RESULT_OUTOFMEMORY: status = ERROR_OUTOFMEMORY; break;
      case LIBMSI_RESULT_INVALID_PARAMETER: status = ERROR_INVALID_PARAMETER; break;
      case LIBMSI_RESULT_OPEN_FAILED: status = ERROR_OPEN_FAILED; break;
      case LIBMSI_RESULT_CALL_NOT_IMPLEMENTED: status = ERROR_CALL_NOT_IMPLEMENTED; break;
      case LIBMSI_RESULT_MORE_DATA: status = ERROR_MORE_DATA; break;
      case LIBMSI_RESULT_NOT_FOUND: status = ERROR_FUNCTION_FAILED; break;
      case LIBMSI_RESULT_CONTINUE: status = ERROR_FUNCTION_FAILED; break;
      case LIBMSI_RESULT_UNKNOWN_PROPERTY: status = ERROR_UNKNOWN_PROPERTY; break;
      case LIBMSI_RESULT_BAD_QUERY_SYNTAX: status = ERROR_BAD_QUERY_SYNTAX; break;
      case LIBMSI_RESULT_INVALID_FIELD: status = ERROR_INVALID_FIELD; break;
      case LIBMSI_RESULT_FUNCTION_FAILED: status = ERROR_FUNCTION_FAILED; break;
      case LIBMSI_RESULT_INVALID_TABLE: status = ERROR_INVALID_TABLE; break;
      case LIBMSI_RESULT_DATATYPE_MISMATCH: status = ERROR_DATATYPE_MISMATCH; break;
      case LIBMSI_RESULT_INVALID_DATATYPE: status = ERROR_UNSUPPORTED_TYPE; break;
      default: break;
    }
  }
  g_clear_error(error);
  return status;
}

}  // namespace winsim::msi
