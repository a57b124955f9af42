/*
 * Adds a folder's .msi files to the caller's multimap by version, leaving entries already there in
 * place.
 */
#include "FindMsiFilesInFolder.h"

#include "MsiPackageQueries.h"

#include <winsim/windows.h>

namespace VeldInstaller {

void FindMsiFilesInFolder(const std::wstring& folder, std::multimap<Config::FileVersion, std::wstring>& files) {
  std::wstring base = folder;
  while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
  WIN32_FIND_DATAW data = {};
  HANDLE find = FindFirstFileW((base + L"\\*.msi").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = data.cFileName;
    // A directory can match "*.msi" too.
    if (name == L"." || name == L".." || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    const std::wstring path = base + L"\\" + name;
    Config::FileVersion version;
    // A file whose version can't be parsed is left out; two files of equal version both stay.
    if (!ParseVersionString(path, version)) continue;
    files.emplace(version, path);
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

}  // namespace VeldInstaller
