// MOVEFILE_DELAY_UNTIL_REBOOT: the list that the session manager carries out at the next start.
#include "internal/files.h"

#include "winsim/files.h"
#include "winsim/registry.h"

#include <vector>

namespace {

const wchar_t kSessionManager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const wchar_t kValue[] = L"PendingFileRenameOperations";

// The strings of a REG_MULTI_SZ. Deletions store an empty target, so the list is split on
// every terminator over the whole size rather than ended at the first empty string.
std::vector<std::wstring> SplitMultiSz(const std::vector<wchar_t>& data) {
  std::vector<std::wstring> out;
  std::wstring cur;
  for (wchar_t c : data) {
    if (c == L'\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  // The list's own terminator (and any padding after it).
  while (out.size() % 2 == 1 && !out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace

namespace {

std::vector<std::wstring> ReadList(HKEY key) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, kValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_MULTI_SZ)
    return {};
  std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(data.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, kValue, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got) != ERROR_SUCCESS)
    return {};
  data.resize(got / sizeof(wchar_t));
  return SplitMultiSz(data);
}

}  // namespace

namespace winsim::detail {

DWORD AppendPendingRename(const std::wstring& source, const std::wstring& target, bool replace) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                            nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  std::vector<std::wstring> list = ReadList(key);
  list.push_back(L"\\??\\" + source);
  list.push_back(target.empty() ? L"" : (replace ? L"!\\??\\" : L"\\??\\") + target);
  std::vector<wchar_t> data;
  for (const auto& s : list) {
    data.insert(data.end(), s.begin(), s.end());
    data.push_back(L'\0');
  }
  data.push_back(L'\0');
  rc = RegSetValueExW(key, kValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                      static_cast<DWORD>(data.size() * sizeof(wchar_t)));
  RegCloseKey(key);
  return static_cast<DWORD>(rc);
}

}  // namespace winsim::detail

std::vector<std::pair<std::wstring, std::wstring>> winsim::PendingFileRenameOperations() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
  std::vector<std::wstring> list = ReadList(key);
  RegCloseKey(key);
  std::vector<std::pair<std::wstring, std::wstring>> pairs;
  for (size_t i = 0; i + 1 < list.size(); i += 2) pairs.push_back({list[i], list[i + 1]});
  return pairs;
}

void winsim::ClearPendingFileRenameOperations() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, kValue);
  RegCloseKey(key);
}
