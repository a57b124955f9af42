// shlwapi's path compaction, for messages that must stay short.
#include "winsim/files.h"

#include <string>

BOOL PathCompactPathExW(LPWSTR out, LPCWSTR source, UINT maxChars, DWORD flags) {
  if (!out || !source || maxChars == 0 || flags != 0) return FALSE;
  const std::wstring path(source);
  const size_t room = maxChars - 1;  // visible characters
  std::wstring result;
  if (path.size() <= room) {
    result = path;
  } else {
    const std::wstring dots = L"...";
    const size_t slash = path.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash);  // keeps its separator
    if (room <= dots.size()) {
      result = dots.substr(0, room);
    } else if (name.size() + dots.size() > room) {
      std::wstring bare = slash == std::wstring::npos ? name : name.substr(1);
      result = bare.substr(0, room - dots.size()) + dots;
    } else {
      result = path.substr(0, room - dots.size() - name.size()) + dots + name;
    }
  }
  result.copy(out, result.size());
  out[result.size()] = L'\0';
  return TRUE;
}
