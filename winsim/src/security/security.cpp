#include "winsim/security.h"

#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/strings.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

struct SidBytes {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
};

constexpr size_t kSidHeader = 8;
constexpr const char* kAclAttribute = "user.winsim.acl";

size_t SidSize(const SidBytes* sid) { return kSidHeader + 4u * sid->SubAuthorityCount; }

bool ValidSid(PSID p) {
  auto sid = static_cast<const SidBytes*>(p);
  return sid && sid->Revision == 1 && sid->SubAuthorityCount <= 15;
}

std::wstring SidText(const SidBytes* sid) {
  unsigned long long authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | sid->IdentifierAuthority.Value[i];
  std::wstring out = L"S-1-" + std::to_wstring(authority);
  for (int i = 0; i < sid->SubAuthorityCount; ++i) out += L"-" + std::to_wstring(sid->SubAuthority[i]);
  return out;
}

bool AddAce(PACL acl, DWORD revision, BYTE type, DWORD flags, DWORD mask, PSID sid) {
  if (!acl || !ValidSid(sid) || revision < ACL_REVISION || (flags & ~0x1Fu)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Find the end of the used part of the list.
  auto* base = reinterpret_cast<BYTE*>(acl);
  size_t used = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) used += reinterpret_cast<ACE_HEADER*>(base + used)->AceSize;
  size_t sidSize = SidSize(static_cast<SidBytes*>(sid));
  size_t aceSize = sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + sidSize;
  if (used + aceSize > acl->AclSize) {
    SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
    return FALSE;
  }
  auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(base + used);
  ace->Header.AceType = type;
  ace->Header.AceFlags = static_cast<BYTE>(flags);
  ace->Header.AceSize = static_cast<WORD>(aceSize);
  ace->Mask = mask;
  std::memcpy(&ace->SidStart, sid, sidSize);
  ++acl->AceCount;
  return TRUE;
}

}  // namespace

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* out) {
  if (!authority || !out || count == 0 || count > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* sid = static_cast<SidBytes*>(calloc(1, kSidHeader + 4u * count));
  sid->Revision = 1;
  sid->SubAuthorityCount = count;
  sid->IdentifierAuthority = *authority;
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  for (BYTE i = 0; i < count; ++i) sid->SubAuthority[i] = subs[i];
  *out = sid;
  return TRUE;
}

PVOID FreeSid(PSID sid) {
  free(sid);
  return nullptr;
}

BOOL IsValidSid(PSID sid) { return ValidSid(sid); }
DWORD GetLengthSid(PSID sid) { return ValidSid(sid) ? static_cast<DWORD>(SidSize(static_cast<SidBytes*>(sid))) : 0; }

BOOL EqualSid(PSID a, PSID b) {
  if (!ValidSid(a) || !ValidSid(b)) return FALSE;
  size_t n = SidSize(static_cast<SidBytes*>(a));
  return n == SidSize(static_cast<SidBytes*>(b)) && std::memcmp(a, b, n) == 0;
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
  if (!ValidSid(sid) || !text) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  std::wstring s = SidText(static_cast<SidBytes*>(sid));
  auto* mem = static_cast<wchar_t*>(LocalAlloc(LPTR, (s.size() + 1) * sizeof(wchar_t)));
  std::wmemcpy(mem, s.c_str(), s.size() + 1);
  *text = mem;
  return TRUE;
}

BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* out) {
  if (!text || !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring s(text);
  if (s.rfind(L"S-1-", 0) != 0) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  std::vector<unsigned long long> parts;
  std::wstringstream ss(s.substr(4));
  std::wstring part;
  while (std::getline(ss, part, L'-')) {
    if (part.empty() || part.find_first_not_of(L"0123456789") != std::wstring::npos) {
      SetLastError(ERROR_INVALID_SID);
      return FALSE;
    }
    parts.push_back(std::stoull(part));
  }
  if (parts.size() < 2 || parts.size() > 16) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  SID_IDENTIFIER_AUTHORITY authority{};
  for (int i = 0; i < 6; ++i) authority.Value[5 - i] = static_cast<BYTE>(parts[0] >> (8 * i));
  auto* sid = static_cast<SidBytes*>(calloc(1, kSidHeader + 4u * (parts.size() - 1)));
  sid->Revision = 1;
  sid->SubAuthorityCount = static_cast<BYTE>(parts.size() - 1);
  sid->IdentifierAuthority = authority;
  for (size_t i = 1; i < parts.size(); ++i) sid->SubAuthority[i - 1] = static_cast<DWORD>(parts[i]);
  *out = sid;
  return TRUE;
}

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
  if (!acl || length < sizeof(ACL) || length > 0xFFFF || revision < ACL_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memset(acl, 0, sizeof(ACL));
  acl->AclRevision = static_cast<BYTE>(revision);
  acl->AclSize = static_cast<WORD>(length & ~3u);
  return TRUE;
}

BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid) {
  return AddAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, 0, mask, sid);
}
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid) {
  return AddAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid);
}
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, DWORD mask, PSID sid) {
  return AddAce(acl, revision, ACCESS_DENIED_ACE_TYPE, 0, mask, sid);
}

DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                            PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  if (group) *group = nullptr;
  if (dacl) *dacl = nullptr;
  if (sacl) *sacl = nullptr;
  if (owner) *owner = nullptr;
  if (descriptor) *descriptor = nullptr;
  if (!name || type != SE_FILE_OBJECT || !descriptor) return ERROR_INVALID_PARAMETER;
  // Only the owner is kept apart from the access list; the other parts are not asked of a file here.
  if (info & ~static_cast<SECURITY_INFORMATION>(OWNER_SECURITY_INFORMATION)) return ERROR_NOT_SUPPORTED;
  auto host = winsim::HostPath(name);
  struct stat st;
  if (!host || stat(host->c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
  const std::wstring ownerText = st.st_uid == geteuid()
                                     ? std::wstring(L"S-1-5-32-544")
                                     : L"S-1-5-21-1000-1000-1000-" + std::to_wstring(100000 + st.st_uid);
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(ownerText.c_str(), &sid)) return GetLastError();
  const DWORD sidSize = GetLengthSid(sid);
  const DWORD headerSize = 20;  // a self-relative descriptor: revision, control and four offsets
  auto* bytes = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, headerSize + sidSize));
  if (!bytes) {
    LocalFree(sid);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  bytes[0] = 1;
  const WORD control = SE_SELF_RELATIVE;
  std::memcpy(bytes + 2, &control, 2);
  std::memcpy(bytes + 4, &headerSize, 4);
  std::memcpy(bytes + headerSize, sid, sidSize);
  LocalFree(sid);
  *descriptor = bytes;
  if (owner && (info & OWNER_SECURITY_INFORMATION)) *owner = bytes + headerSize;
  return ERROR_SUCCESS;
}

DWORD SetNamedSecurityInfoW(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group,
                            PACL dacl, PACL sacl) {
  (void)owner;
  (void)group;
  (void)sacl;
  if (!name || type != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  auto host = winsim::HostPath(name);
  struct stat st;
  if (!host || stat(host->c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
  if (!(info & DACL_SECURITY_INFORMATION)) return ERROR_SUCCESS;
  std::wstring text = (info & PROTECTED_DACL_SECURITY_INFORMATION) ? L"P" : L"";
  bool everyoneWrites = false, everyoneReads = false;
  if (!dacl) {
    text += L"NO_ACCESS_CONTROL";
    everyoneWrites = everyoneReads = true;
  } else {
    auto* base = reinterpret_cast<BYTE*>(dacl);
    size_t at = sizeof(ACL);
    for (WORD i = 0; i < dacl->AceCount; ++i) {
      auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(base + at);
      if (at + ace->Header.AceSize > dacl->AclSize) return ERROR_INVALID_ACL;
      auto* sid = reinterpret_cast<SidBytes*>(&ace->SidStart);
      std::wstring sidText = SidText(sid);
      wchar_t mask[16];
      swprintf(mask, 16, L"0x%x", ace->Mask);
      text += L"(" + std::wstring(ace->Header.AceType == ACCESS_DENIED_ACE_TYPE ? L"D" : L"A") + L";" +
              std::to_wstring(ace->Header.AceFlags) + L";" + mask + L";;;" + sidText + L")";
      if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && sidText == L"S-1-1-0" &&
          (ace->Mask & 0x2) != 0)  // FILE_WRITE_DATA
        everyoneWrites = true;
      // Everyone, the machine's users or any signed-in user may read: so may every host user.
      if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
          (sidText == L"S-1-1-0" || sidText == L"S-1-5-32-545" || sidText == L"S-1-5-11") &&
          (ace->Mask & (0x1 /* FILE_READ_DATA */ | 0x80000000u /* GENERIC_READ */ | 0x10000000u /* GENERIC_ALL */)))
        everyoneReads = true;
      at += ace->Header.AceSize;
    }
  }
  std::string value = winsim::ToUtf8(text);
  if (setxattr(host->c_str(), kAclAttribute, value.data(), value.size(), 0) != 0) return ERROR_ACCESS_DENIED;
  // Everyone may write: so may every host user.
  mode_t mode = st.st_mode & 07777;
  if (everyoneWrites)
    mode |= S_ISDIR(st.st_mode) ? 0777 : 0666;
  else
    mode &= ~static_cast<mode_t>(0022);
  if (!everyoneReads && !everyoneWrites) mode &= ~static_cast<mode_t>(S_ISDIR(st.st_mode) ? 0055 : 0044);
  chmod(host->c_str(), mode);
  return ERROR_SUCCESS;
}

namespace winsim {

std::wstring FileAccessList(const std::wstring& windowsPath) {
  auto host = HostPath(windowsPath);
  if (!host) return L"";
  char buf[4096];
  ssize_t n = getxattr(host->c_str(), kAclAttribute, buf, sizeof buf);
  return n > 0 ? FromUtf8(std::string(buf, n)) : L"";
}

}  // namespace winsim
