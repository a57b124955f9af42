/*
 * Decides by owner SID whether a path and the folder that holds it belong to one of a fixed list
 * of accounts. The folder is looked at first, then the path itself, and both must pass. An owner
 * that can't be read becomes an empty text, which matches no entry, so a failed query answers
 * false and is logged.
 */
#include "TrustedOwner.h"

#include "Log.h"

#include <winsim/security.h>
#include <winsim/windows.h>

namespace VeldInstaller {

namespace {

const wchar_t* const kTrustedOwners[] = {
    L"S-1-5-32-544",  // Administrators
    L"S-1-5-18",      // Local System
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // the installer service
};

std::wstring OwnerOf(const std::wstring& path) {
  // This will point into the descriptor, so the SID is turned into text before the descriptor is
  // freed.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                             nullptr, nullptr, &descriptor);
  std::wstring text;
  LPWSTR sid = nullptr;
  if (status == ERROR_SUCCESS && owner && ConvertSidToStringSidW(owner, &sid)) {
    text = sid;
    LocalFree(sid);
  }
  if (descriptor) LocalFree(descriptor);
  return text;
}

bool Trusted(const std::wstring& path) {
  const std::wstring owner = OwnerOf(path);
  for (const wchar_t* sid : kTrustedOwners)
    if (owner == sid) return true;
  LOG_RECORD(Log::Level::Error, L"inst") << path << L" belongs to " << (owner.empty() ? L"nobody known" : owner);
  return false;
}

}  // namespace

bool IsOwnedByAdministrators(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  // A bare name, or one whose last separator is its first character, has no folder part to look
  // at.
  if (slash != std::wstring::npos && slash > 0 && !Trusted(path.substr(0, slash))) return false;
  return Trusted(path);
}

}  // namespace VeldInstaller
