// The Credential Manager of the current user, kept as a JSON file in the user's profile.
#include "winsim/wincred.h"

#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/strings.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

std::string StoreHostPath() {
  auto host = winsim::HostPath(winsim::UserProfileDirectory() +
                               L"\\AppData\\Local\\Microsoft\\Credentials\\winsim-store.json");
  return host ? *host : std::string();
}

// Holds the store's lock file for one read or one read-modify-write, across processes.
class StoreLock {
 public:
  explicit StoreLock(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  int fd_ = -1;
};

nlohmann::json Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nlohmann::json::array();
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json store = nlohmann::json::parse(text, nullptr, false);
  return store.is_array() ? store : nlohmann::json::array();
}

bool Save(const std::string& path, const nlohmann::json& store) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << store.dump(1);
    if (!out.good()) return false;
  }
  ::chmod(temp.c_str(), 0600);
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

bool SameTarget(const std::wstring& a, const std::wstring& b) { return winsim::EqualsNoCase(a, b); }

std::string Hex(const BYTE* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::vector<BYTE> Unhex(const std::string& text) {
  std::vector<BYTE> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// The size of one record packed after its CREDENTIALW, strings and blob included.
size_t PackedSize(const nlohmann::json& r) {
  auto text = [&](const char* name) { return (winsim::FromUtf8(r.value(name, "")).size() + 1) * sizeof(wchar_t); };
  return text("target") + text("user") + text("comment") + r.value("blob", "").size() / 2 + sizeof(wchar_t);
}

// Writes one record at `credential`, its texts and blob at `tail`; returns the end of the tail.
BYTE* Pack(const nlohmann::json& r, CREDENTIALW* credential, BYTE* tail) {
  std::memset(credential, 0, sizeof *credential);
  auto text = [&](const char* name) -> LPWSTR {
    const std::wstring value = winsim::FromUtf8(r.value(name, ""));
    auto* at = reinterpret_cast<LPWSTR>(tail);
    std::wmemcpy(at, value.c_str(), value.size() + 1);
    tail += (value.size() + 1) * sizeof(wchar_t);
    return at;
  };
  credential->Type = r.value("type", 1u);
  credential->Persist = r.value("persist", static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  credential->TargetName = text("target");
  credential->UserName = r.contains("user") ? text("user") : nullptr;
  credential->Comment = r.contains("comment") ? text("comment") : nullptr;
  const std::vector<BYTE> blob = Unhex(r.value("blob", ""));
  credential->CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential->CredentialBlob = blob.empty() ? nullptr : tail;
  if (!blob.empty()) std::memcpy(tail, blob.data(), blob.size());
  tail += blob.size();
  // Keep the next record's wide texts aligned.
  while (reinterpret_cast<uintptr_t>(tail) % alignof(wchar_t)) ++tail;
  const uint64_t written = r.value("written", static_cast<uint64_t>(0));
  credential->LastWritten.dwLowDateTime = static_cast<DWORD>(written);
  credential->LastWritten.dwHighDateTime = static_cast<DWORD>(written >> 32);
  return tail;
}

bool TargetMatches(const std::wstring& filter, const std::wstring& target) {
  if (filter.empty()) return true;
  if (filter.back() == L'*') {
    const std::wstring prefix = filter.substr(0, filter.size() - 1);
    return target.size() >= prefix.size() && SameTarget(target.substr(0, prefix.size()), prefix);
  }
  return SameTarget(filter, target);
}

}  // namespace

BOOL CredReadW(LPCWSTR targetName, DWORD type, DWORD flags, PCREDENTIALW* credential) {
  if (!targetName || !credential || flags) return Fail(ERROR_INVALID_PARAMETER);
  if (!*targetName) return Fail(ERROR_INVALID_PARAMETER);
  if (type < CRED_TYPE_GENERIC || type > 7) return Fail(ERROR_INVALID_PARAMETER);
  const std::string path = StoreHostPath();
  if (path.empty()) return Fail(ERROR_NO_SUCH_LOGON_SESSION);
  StoreLock lock(path);
  for (const auto& r : Load(path)) {
    if (r.value("type", 0u) != type || !SameTarget(winsim::FromUtf8(r.value("target", "")), targetName)) continue;
    auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, sizeof(CREDENTIALW) + PackedSize(r) + 16));
    if (!block) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    Pack(r, reinterpret_cast<CREDENTIALW*>(block), block + sizeof(CREDENTIALW));
    *credential = reinterpret_cast<CREDENTIALW*>(block);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  return Fail(ERROR_NOT_FOUND);
}

BOOL CredEnumerateW(LPCWSTR filter, DWORD flags, DWORD* count, PCREDENTIALW** credentials) {
  if (!count || !credentials || flags > 1) return Fail(ERROR_INVALID_FLAGS);
  const std::string path = StoreHostPath();
  if (path.empty()) return Fail(ERROR_NO_SUCH_LOGON_SESSION);
  std::vector<nlohmann::json> found;
  {
    StoreLock lock(path);
    for (const auto& r : Load(path))
      if (TargetMatches(filter ? filter : L"", winsim::FromUtf8(r.value("target", "")))) found.push_back(r);
  }
  if (found.empty()) return Fail(ERROR_NOT_FOUND);
  size_t size = found.size() * (sizeof(PCREDENTIALW) + sizeof(CREDENTIALW));
  for (const auto& r : found) size += PackedSize(r) + 16;
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, size));
  if (!block) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  auto* list = reinterpret_cast<PCREDENTIALW*>(block);
  auto* records = reinterpret_cast<CREDENTIALW*>(block + found.size() * sizeof(PCREDENTIALW));
  BYTE* tail = reinterpret_cast<BYTE*>(records + found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    list[i] = &records[i];
    tail = Pack(found[i], &records[i], tail);
  }
  *count = static_cast<DWORD>(found.size());
  *credentials = list;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CredWriteW(PCREDENTIALW credential, DWORD flags) {
  if (!credential || flags || !credential->TargetName || !*credential->TargetName)
    return Fail(ERROR_INVALID_PARAMETER);
  if (credential->Type < CRED_TYPE_GENERIC || credential->Type > 7 ||
      credential->CredentialBlobSize > CRED_MAX_CREDENTIAL_BLOB_SIZE * sizeof(wchar_t) / 2 ||
      (credential->CredentialBlobSize && !credential->CredentialBlob))
    return Fail(ERROR_INVALID_PARAMETER);
  if (credential->UserName && std::wcslen(credential->UserName) > CRED_MAX_USERNAME_LENGTH)
    return Fail(ERROR_BAD_USERNAME);
  const std::string path = StoreHostPath();
  if (path.empty()) return Fail(ERROR_NO_SUCH_LOGON_SESSION);
  StoreLock lock(path);
  nlohmann::json store = Load(path), kept = nlohmann::json::array();
  for (const auto& r : store)
    if (!(r.value("type", 0u) == credential->Type &&
          SameTarget(winsim::FromUtf8(r.value("target", "")), credential->TargetName)))
      kept.push_back(r);
  nlohmann::json r = {{"type", credential->Type},
                      {"target", winsim::ToUtf8(credential->TargetName)},
                      {"persist", credential->Persist},
                      {"blob", Hex(credential->CredentialBlob, credential->CredentialBlobSize)},
                      {"written", (static_cast<uint64_t>(std::time(nullptr)) + 11644473600ull) * 10000000ull}};
  if (credential->UserName) r["user"] = winsim::ToUtf8(credential->UserName);
  if (credential->Comment) r["comment"] = winsim::ToUtf8(credential->Comment);
  kept.push_back(r);
  if (!Save(path, kept)) return Fail(ERROR_ACCESS_DENIED);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CredDeleteW(LPCWSTR targetName, DWORD type, DWORD flags) {
  if (!targetName || flags) return Fail(ERROR_INVALID_PARAMETER);
  const std::string path = StoreHostPath();
  if (path.empty()) return Fail(ERROR_NO_SUCH_LOGON_SESSION);
  StoreLock lock(path);
  nlohmann::json store = Load(path), kept = nlohmann::json::array();
  bool found = false;
  for (const auto& r : store) {
    const bool same = r.value("type", 0u) == type && SameTarget(winsim::FromUtf8(r.value("target", "")), targetName);
    found = found || same;
    if (!same) kept.push_back(r);
  }
  if (!found) return Fail(ERROR_NOT_FOUND);
  if (!Save(path, kept)) return Fail(ERROR_ACCESS_DENIED);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

VOID CredFree(PVOID buffer) { LocalFree(buffer); }
