#include "winsim/urlescape.h"

#include "winsim/winerror.h"

#include <cstring>
#include <string>

HRESULT UrlEscapeA(LPCSTR url, LPSTR escaped, DWORD* escapedLength, DWORD flags) {
  if (!url || !escaped || !escapedLength || flags != URL_ESCAPE_SPACES_ONLY) return E_INVALIDARG;
  std::string out;
  for (const char* p = url; *p; ++p) {
    if (*p == ' ')
      out += "%20";
    else
      out += *p;
  }
  if (out.size() + 1 > *escapedLength) {
    *escapedLength = static_cast<DWORD>(out.size() + 1);
    return E_POINTER;
  }
  std::memcpy(escaped, out.c_str(), out.size() + 1);
  *escapedLength = static_cast<DWORD>(out.size());
  return S_OK;
}
