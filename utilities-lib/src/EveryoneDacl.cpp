#include "EveryoneDacl.h"

#include <winsim/windows.h>
#include <winsim/security.h>

#include <vector>

namespace {
// Reading and writing the contents and attributes, and deleting: not the rights to change the
// access list or take the file over.
constexpr DWORD kReadWriteDelete = 0x120089 /* FILE_GENERIC_READ */ | 0x120116 /* FILE_GENERIC_WRITE */ | 0x10000;
}  // namespace

void SetEveryoneDacl(const std::wstring& path) {
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) return;
  std::vector<unsigned char> buffer(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(everyone) + 8);
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  DWORD result = ERROR_SUCCESS;
  if (!InitializeAcl(acl, static_cast<DWORD>(buffer.size()), ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, 0, kReadWriteDelete, everyone)) {
    result = GetLastError();
  } else {
    std::wstring name = path;
    result = SetNamedSecurityInfoW(&name[0], SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   acl, nullptr);
  }
  FreeSid(everyone);
  SetLastError(result);
}
