#include "FSUtilBase.h"

#include <winsim/windows.h>

#include <vector>

namespace {

constexpr int kCommonAppData = 0x23;  // CSIDL_COMMON_APPDATA

}  // namespace

// The common application data folder is the one the machine's environment names; the
// other shell folders come with the shell's folder lookup.
std::wstring FSUtilBase::GetSpecialFolderPath(int csidl) {
  if (csidl != kCommonAppData) return std::wstring();
  wchar_t buffer[MAX_PATH] = {};
  DWORD n = GetEnvironmentVariableW(L"ProgramData", buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::wstring();
  std::wstring path(buffer, n);
  while (path.size() > 3 && path.back() == L'\\') path.pop_back();
  return path;
}

std::wstring FSUtilBase::GetTempDir() {
  wchar_t buffer[MAX_PATH + 1] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return std::wstring();
  DWORD size = GetLongPathNameW(buffer, nullptr, 0);
  if (size == 0) return std::wstring(buffer, n);
  std::vector<wchar_t> longPath(size);
  DWORD m = GetLongPathNameW(buffer, longPath.data(), size);
  if (m == 0 || m >= size) return std::wstring(buffer, n);
  return std::wstring(longPath.data(), m);
}
