/*
 * Wraps Windows calls that fill a caller's buffer, so that callers get whole strings without
 * choosing a size. Module names go through a buffer that grows by trial, while the temporary
 * folder is read by asking for the needed size first. A missing module name throws, but a missing
 * temporary folder gives empty text.
 */
#include "PathHelpers.h"

#include "WinException.h"

#include <winsim/windows.h>

#include <vector>

namespace WinCommon {
namespace PathHelpers {

std::wstring ReadWholeName(const std::function<DWORD(wchar_t* buffer, DWORD size)>& read) {
  // No path of the system is longer than 32767 characters.
  const size_t kLongestPath = 32768;
  std::vector<wchar_t> buffer(MAX_PATH);
  DWORD length = read(buffer.data(), static_cast<DWORD>(buffer.size()));
  // A full buffer may hold a cut name, so at 260 places 258 characters are accepted and 259 cause
  // another read.
  while (length != 0 && length + 1 >= buffer.size()) {
    // Doubling from 260 reaches 33280, the first size above the limit; a name that still fills
    // that gives up as empty.
    if (buffer.size() > kLongestPath) return std::wstring();
    buffer.assign(buffer.size() * 2, L'\0');
    length = read(buffer.data(), static_cast<DWORD>(buffer.size()));
  }
  return length == 0 ? std::wstring() : std::wstring(buffer.data(), length);
}

winsim::filesystem::path GetModuleFilePath(HINSTANCE module) {
  const std::wstring name =
      ReadWholeName([module](wchar_t* buffer, DWORD size) { return GetModuleFileNameW(module, buffer, size); });
  if (name.empty()) WINCOMMON_THROW_MESSAGE("PathHelpers::GetModuleFileName failed");
  return winsim::filesystem::path(name);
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
  // On success the count excludes the NUL and is below needed; otherwise the folder changed
  // between the calls.
  if (got == 0 || got >= needed) return std::wstring();
  std::wstring temp(shortForm.data(), got);
  DWORD longNeeded = GetLongPathNameW(temp.c_str(), nullptr, 0);
  // The short form is still a valid path, so it is returned when the long one cannot be had.
  if (longNeeded == 0) return temp;
  std::vector<wchar_t> longForm(longNeeded);
  DWORD longGot = GetLongPathNameW(temp.c_str(), longForm.data(), longNeeded);
  if (longGot == 0 || longGot >= longNeeded) return temp;
  return std::wstring(longForm.data(), longGot);
}

}  // namespace PathHelpers
}  // namespace WinCommon
