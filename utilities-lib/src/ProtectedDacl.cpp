#include "ProtectedDacl.h"

#include <winsim/security.h>
#include <winsim/windows.h>

void SetProtectedDacl(const std::wstring& path, const std::wstring& sddl) {
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return;
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  DWORD result = ERROR_SUCCESS;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted)) {
    result = GetLastError();
  } else if (!present) {
    result = ERROR_INVALID_SECURITY_DESCR;
  } else {
    std::wstring name = path;
    result = SetNamedSecurityInfoW(&name[0], SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   acl, nullptr);
  }
  LocalFree(descriptor);
  SetLastError(result);
}
