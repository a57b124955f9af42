// Shell folders: the machine's well-known folders by CSIDL.
#include "winsim/shlobj.h"

#include "winsim/errors.h"
#include "winsim/files.h"
#include "winsim/machine.h"

#include <cwchar>
#include <optional>

namespace {

// Builds the path without checking that it exists. An unlisted CSIDL gives no value, which
// SHGetFolderPathW reports as an invalid argument.
std::optional<std::wstring> FolderOf(int csidl) {
  const std::wstring profile = winsim::UserProfileDirectory();
  const std::wstring startMenu = L"\\Microsoft\\Windows\\Start Menu\\Programs";
  switch (csidl) {
    case CSIDL_PROGRAMS: return profile + L"\\AppData\\Roaming" + startMenu;
    case CSIDL_DESKTOPDIRECTORY: return profile + L"\\Desktop";
    case CSIDL_COMMON_PROGRAMS: return L"C:\\ProgramData" + startMenu;
    case CSIDL_COMMON_DESKTOPDIRECTORY: return std::wstring(L"C:\\Users\\Public\\Desktop");
    case CSIDL_APPDATA: return profile + L"\\AppData\\Roaming";
    case CSIDL_LOCAL_APPDATA: return profile + L"\\AppData\\Local";
    case CSIDL_COMMON_APPDATA: return std::wstring(L"C:\\ProgramData");
    case CSIDL_WINDOWS: return winsim::WindowsDirectory();
    case CSIDL_SYSTEM: return winsim::SystemDirectory();
    case CSIDL_PROGRAM_FILES:
      return std::wstring(winsim::IsWow64Image() ? L"C:\\Program Files (x86)" : L"C:\\Program Files");
  }
  return std::nullopt;
}

// Creates the parents first by calling itself on the path up to the last backslash.
bool MakeFolders(const std::wstring& path) {
  if (PathIsDirectoryW(path.c_str())) return true;
  size_t slash = path.find_last_of(L'\\');
  // A backslash at index 2 follows the drive, so recursion stops there. For
  // C:\ProgramData\Microsoft it is at 14, so C:\ProgramData is made first; that one's is at 2.
  if (slash != std::wstring::npos && slash > 2 && !MakeFolders(path.substr(0, slash))) return false;
  // Another process may create the folder after the check above, so finding it there counts as
  // success.
  return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

}  // namespace

HRESULT SHGetFolderPathW(HWND owner, int csidl, HANDLE token, DWORD flags, LPWSTR path) {
  (void)owner;
  (void)token;
  if (!path) return E_INVALIDARG;
  // Cleared early so that later failures leave an empty string.
  path[0] = L'\0';
  if (flags != SHGFP_TYPE_CURRENT && flags != SHGFP_TYPE_DEFAULT) return E_INVALIDARG;
  winsim::EnsureMachine();
  // The flag bits share the integer with the folder number and must be masked off before the
  // lookup.
  std::optional<std::wstring> folder = FolderOf(csidl & ~CSIDL_FLAG_MASK);
  if (!folder) return E_INVALIDARG;
  // MAX_PATH includes the terminator, so this keeps the wcscpy below inside a buffer of that size.
  if (folder->size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  // Creating takes precedence: with this flag set, CSIDL_FLAG_DONT_VERIFY has no effect.
  if (csidl & CSIDL_FLAG_CREATE) {
    if (!MakeFolders(*folder)) return HRESULT_FROM_WIN32(GetLastError());
  } else if (!(csidl & CSIDL_FLAG_DONT_VERIFY) && !PathIsDirectoryW(folder->c_str())) {
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  std::wcscpy(path, folder->c_str());
  return S_OK;
}
