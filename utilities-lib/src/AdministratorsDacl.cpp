#include "AdministratorsDacl.h"

#include "ProtectedDacl.h"

#include <winsim/security.h>
#include <winsim/userenv.h>
#include <winsim/windows.h>

#include <vector>

namespace {

// The SID of the process's own user as text; empty when the token does not say.
std::wstring ProcessUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::wstring();
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  std::vector<unsigned char> buf(needed);
  std::wstring sid;
  LPWSTR text = nullptr;
  if (needed > 0 && GetTokenInformation(token, TokenUser, buf.data(), needed, &needed) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    sid = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return sid;
}

}  // namespace

void SetAdministratorsDacl(const std::wstring& path, bool userReads) {
  // Administrators and SYSTEM: FILE_ALL_ACCESS; the user: FILE_GENERIC_READ.
  std::wstring sddl = L"D:(A;;0x1f01ff;;;BA)(A;;0x1f01ff;;;SY)";
  const std::wstring user = userReads ? ProcessUser() : std::wstring();
  if (!user.empty()) sddl += L"(A;;0x120089;;;" + user + L")";
  SetProtectedDacl(path, sddl);
}
