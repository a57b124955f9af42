// Security descriptors written in SDDL, turned into their self-relative binary form.
#include "winsim/security.h"

#include "winsim/errors.h"

#include <cstring>
#include <cwctype>
#include <map>
#include <string>
#include <vector>

namespace {

// Plain tables, never destroyed: a descriptor may be written while the process exits (a log
// file closed by a static object's destructor).
struct Alias {
  const wchar_t* name;
  const wchar_t* sid;
};
constexpr Alias kAliases[] = {
    {L"WD", L"S-1-1-0"},      {L"BA", L"S-1-5-32-544"}, {L"BU", L"S-1-5-32-545"}, {L"SY", L"S-1-5-18"},
    {L"AU", L"S-1-5-11"},     {L"IU", L"S-1-5-4"},      {L"PS", L"S-1-5-10"},     {L"LS", L"S-1-5-19"},
    {L"NS", L"S-1-5-20"},     {L"LW", L"S-1-16-4096"},  {L"ME", L"S-1-16-8192"},  {L"HI", L"S-1-16-12288"},
    {L"SI", L"S-1-16-16384"}, {L"CO", L"S-1-3-0"}};

struct RightName {
  const wchar_t* name;
  DWORD mask;
};
constexpr RightName kRightNames[] = {{L"NW", 0x1},        {L"NR", 0x2},        {L"NX", 0x4},       {L"GA", 0x10000000},
                                     {L"GR", 0x80000000}, {L"GW", 0x40000000}, {L"GX", 0x20000000}};

bool SidBytes(const std::wstring& text, std::vector<BYTE>* out) {
  std::wstring s = text;
  for (const auto& alias : kAliases) {
    if (s == alias.name) {
      s = alias.sid;
      break;
    }
  }
  if (s.rfind(L"S-1-", 0) != 0) return false;
  std::vector<unsigned long long> parts;
  size_t at = 4;
  while (at <= s.size()) {
    size_t dash = s.find(L'-', at);
    std::wstring part = s.substr(at, dash == std::wstring::npos ? std::wstring::npos : dash - at);
    if (part.empty() || part.find_first_not_of(L"0123456789") != std::wstring::npos) return false;
    parts.push_back(std::stoull(part));
    if (dash == std::wstring::npos) break;
    at = dash + 1;
  }
  if (parts.size() < 2 || parts.size() > 16) return false;
  out->assign(8 + 4 * (parts.size() - 1), 0);
  (*out)[0] = 1;
  (*out)[1] = static_cast<BYTE>(parts.size() - 1);
  for (int i = 0; i < 6; ++i) (*out)[2 + 5 - i] = static_cast<BYTE>(parts[0] >> (8 * i));
  for (size_t i = 1; i < parts.size(); ++i) {
    uint32_t sub = static_cast<uint32_t>(parts[i]);
    std::memcpy(out->data() + 8 + 4 * (i - 1), &sub, 4);
  }
  return true;
}

bool Rights(const std::wstring& text, DWORD* mask) {
  if (text.empty()) return false;
  for (const auto& right : kRightNames) {
    if (text == right.name) {
      *mask = right.mask;
      return true;
    }
  }
  try {
    size_t used = 0;
    unsigned long v = std::stoul(text, &used, 0);
    if (used != text.size()) return false;
    *mask = static_cast<DWORD>(v);
    return true;
  } catch (...) {
    return false;
  }
}

// "(A;;0xb;;;WD)(D;...)" into an ACL.
bool AclBytes(const std::wstring& text, std::vector<BYTE>* out) {
  std::vector<BYTE> aces;
  WORD count = 0;
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] != L'(') return false;
    size_t close = text.find(L')', at);
    if (close == std::wstring::npos) return false;
    std::vector<std::wstring> fields;
    std::wstring inner = text.substr(at + 1, close - at - 1);
    size_t from = 0;
    for (;;) {
      size_t semi = inner.find(L';', from);
      fields.push_back(inner.substr(from, semi == std::wstring::npos ? std::wstring::npos : semi - from));
      if (semi == std::wstring::npos) break;
      from = semi + 1;
    }
    if (fields.size() != 6) return false;
    BYTE type;
    if (fields[0] == L"A") type = ACCESS_ALLOWED_ACE_TYPE;
    else if (fields[0] == L"D") type = ACCESS_DENIED_ACE_TYPE;
    else if (fields[0] == L"ML") type = SYSTEM_MANDATORY_LABEL_ACE_TYPE;
    else return false;
    BYTE flags = 0;
    for (size_t i = 0; i + 1 < fields[1].size() + 1 && !fields[1].empty(); i += 2) {
      std::wstring f = fields[1].substr(i, 2);
      if (f == L"OI") flags |= OBJECT_INHERIT_ACE;
      else if (f == L"CI") flags |= CONTAINER_INHERIT_ACE;
      else if (f == L"NP") flags |= NO_PROPAGATE_INHERIT_ACE;
      else if (f == L"IO") flags |= INHERIT_ONLY_ACE;
      else return false;
    }
    DWORD mask = 0;
    std::vector<BYTE> sid;
    if (!Rights(fields[2], &mask) || !SidBytes(fields[5], &sid)) return false;
    WORD size = static_cast<WORD>(8 + sid.size());
    size_t start = aces.size();
    aces.resize(start + size);
    aces[start] = type;
    aces[start + 1] = flags;
    std::memcpy(aces.data() + start + 2, &size, 2);
    std::memcpy(aces.data() + start + 4, &mask, 4);
    std::memcpy(aces.data() + start + 8, sid.data(), sid.size());
    ++count;
    at = close + 1;
  }
  WORD aclSize = static_cast<WORD>(8 + aces.size());
  out->assign(8, 0);
  (*out)[0] = ACL_REVISION;
  std::memcpy(out->data() + 2, &aclSize, 2);
  std::memcpy(out->data() + 4, &count, 2);
  out->insert(out->end(), aces.begin(), aces.end());
  return true;
}

}  // namespace

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, PULONG size) {
  if (!text || !descriptor || revision != SDDL_REVISION_1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *descriptor = nullptr;
  // The parts in the order they are written: "O:", "G:", "D:", "S:".
  std::map<wchar_t, std::wstring> parts;
  std::wstring s = text;
  // A colon appears only after a part's letter; the part runs to the next such letter.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i + 1] == L':' && std::wcschr(L"OGDS", s[i])) starts.push_back(i);
  if (starts.empty() || starts.front() != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    parts[s[starts[k]]] = s.substr(starts[k] + 2, end - starts[k] - 2);
  }
  std::vector<BYTE> owner, group, dacl, sacl;
  bool ok = (!parts.count(L'O') || SidBytes(parts[L'O'], &owner)) && (!parts.count(L'G') || SidBytes(parts[L'G'], &group)) &&
            (!parts.count(L'D') || AclBytes(parts[L'D'], &dacl)) && (!parts.count(L'S') || AclBytes(parts[L'S'], &sacl));
  if (!ok) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Header (revision, control, four offsets), then owner, group, system list, access list.
  std::vector<BYTE> out(20, 0);
  out[0] = 1;
  WORD control = SE_SELF_RELATIVE;
  if (parts.count(L'D')) control |= SE_DACL_PRESENT;
  if (parts.count(L'S')) control |= SE_SACL_PRESENT;
  std::memcpy(out.data() + 2, &control, 2);
  auto append = [&out](const std::vector<BYTE>& part, size_t offsetAt) {
    if (part.empty()) return;
    uint32_t offset = static_cast<uint32_t>(out.size());
    std::memcpy(out.data() + offsetAt, &offset, 4);
    out.insert(out.end(), part.begin(), part.end());
  };
  append(owner, 4);
  append(group, 8);
  append(sacl, 12);
  append(dacl, 16);
  auto* block = static_cast<BYTE*>(LocalAlloc(0, out.size()));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(block, out.data(), out.size());
  *descriptor = block;
  if (size) *size = static_cast<ULONG>(out.size());
  return TRUE;
}

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor) {
  if (!descriptor) return 0;
  const BYTE* sd = static_cast<const BYTE*>(descriptor);
  // Self-relative: the end of the furthest part.
  DWORD end = 20;
  for (size_t at : {4u, 8u, 12u, 16u}) {
    uint32_t offset;
    std::memcpy(&offset, sd + at, 4);
    if (!offset) continue;
    DWORD partEnd = offset;
    if (at <= 8) {
      partEnd += 8 + 4u * sd[offset + 1];
    } else {
      WORD aclSize;
      std::memcpy(&aclSize, sd + offset + 2, 2);
      partEnd += aclSize;
    }
    if (partEnd > end) end = partEnd;
  }
  return end;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* dacl, LPBOOL defaulted) {
  if (!descriptor || !present || !dacl || !defaulted) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  BYTE* sd = static_cast<BYTE*>(descriptor);
  WORD control;
  std::memcpy(&control, sd + 2, 2);
  uint32_t offset = 0;
  if (control & SE_DACL_PRESENT) std::memcpy(&offset, sd + 16, 4);
  *present = (control & SE_DACL_PRESENT) ? TRUE : FALSE;
  *defaulted = (control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
  *dacl = offset ? reinterpret_cast<PACL>(sd + offset) : nullptr;
  return TRUE;
}
