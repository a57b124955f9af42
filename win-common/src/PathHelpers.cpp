#include "PathHelpers.h"

#include "WinException.h"

#include <winsim/windows.h>

#include <vector>

namespace WinCommon {
namespace PathHelpers {

winsim::filesystem::path GetModuleFilePath(HINSTANCE module) {
  std::vector<wchar_t> buffer(MAX_PATH);
  DWORD length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A cut name comes back with the buffer's full size: grow until it fits.
  while (length != 0 && length == buffer.size()) {
    buffer.assign(length + MAX_PATH, L'\0');
    length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
  }
  if (length == 0) WINCOMMON_THROW_MESSAGE("PathHelpers::GetModuleFileName failed");
  return winsim::filesystem::path(std::wstring(buffer.data()));
}

winsim::filesystem::path GetModuleDirPath(HINSTANCE module) {
  winsim::filesystem::path path = GetModuleFilePath(module);
  path.remove_filename();
  return path;
}

std::wstring GetTempDirPath() {
  DWORD needed = GetTempPathW(0, nullptr);
  if (needed == 0) return std::wstring();
  std::vector<wchar_t> shortForm(needed);
  DWORD got = GetTempPathW(needed, shortForm.data());
  if (got == 0 || got >= needed) return std::wstring();
  std::wstring temp(shortForm.data(), got);
  DWORD longNeeded = GetLongPathNameW(temp.c_str(), nullptr, 0);
  if (longNeeded == 0) return temp;
  std::vector<wchar_t> longForm(longNeeded);
  DWORD longGot = GetLongPathNameW(temp.c_str(), longForm.data(), longNeeded);
  if (longGot == 0 || longGot >= longNeeded) return temp;
  return std::wstring(longForm.data(), longGot);
}

}  // namespace PathHelpers
}  // namespace WinCommon
