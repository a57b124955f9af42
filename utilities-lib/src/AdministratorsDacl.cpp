#include "AdministratorsDacl.h"

#include <winsim/security.h>
#include <winsim/userenv.h>
#include <winsim/windows.h>

#include <vector>

namespace {

constexpr DWORD kAllFileRights = 0x1F01FF;  // FILE_ALL_ACCESS
constexpr DWORD kReadRights = 0x120089;     // FILE_GENERIC_READ

// The SID of the process's own user, in buf; false when the token does not say.
bool ProcessUser(std::vector<unsigned char>* buf) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  buf->resize(needed);
  const bool ok = needed > 0 && GetTokenInformation(token, TokenUser, buf->data(), needed, &needed);
  CloseHandle(token);
  return ok;
}

}  // namespace

void SetAdministratorsDacl(const std::wstring& path, bool userReads) {
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  PSID administrators = nullptr, system = nullptr;
  if (!ConvertStringSidToSidW(L"S-1-5-32-544", &administrators)) return;
  if (!ConvertStringSidToSidW(L"S-1-5-18", &system)) {
    LocalFree(administrators);
    return;
  }
  std::vector<unsigned char> user;
  PSID reader = userReads && ProcessUser(&user) ? reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid : nullptr;
  DWORD size = sizeof(ACL) + 2 * sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(administrators) + GetLengthSid(system) + 16;
  if (reader) size += sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(reader);
  std::vector<unsigned char> buffer(size);
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  DWORD result = ERROR_SUCCESS;
  if (!InitializeAcl(acl, size, ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, 0, kAllFileRights, administrators) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, 0, kAllFileRights, system) ||
      (reader && !AddAccessAllowedAceEx(acl, ACL_REVISION, 0, kReadRights, reader))) {
    result = GetLastError();
  } else {
    std::wstring name = path;
    result = SetNamedSecurityInfoW(&name[0], SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   acl, nullptr);
  }
  LocalFree(administrators);
  LocalFree(system);
  SetLastError(result);
}
