// Tokens of the machine's user and the environment blocks made for them.
#include "winsim/userenv.h"

#include "internal/handles.h"
#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/security.h"
#include "winsim/process.h"
#include "winsim/strings.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace {

// An opened token carries nothing but the rights asked for at opening, which later calls check
// before they answer.
struct Token : winsim::detail::KernelObject {
  DWORD access = 0;
};

// Guards the set returned by Blocks.
std::mutex g_mutex;
// The addresses of the environment blocks handed out and not yet destroyed. The set itself is
// never freed, so it stays usable while static destructors run.
std::set<void*>& Blocks() {
  static std::set<void*>& blocks = *new std::set<void*>;
  return blocks;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// NAME=value pairs of a block, by name without regard to case; later ones win.
void AddBlock(const wchar_t* block, std::map<std::wstring, std::pair<std::wstring, std::wstring>>& into) {
  // Each entry ends in a null and an empty entry ends the block. For A=1, B=2 the pointer moves 4
  // characters at a time until it meets the final null. A null block adds nothing.
  for (const wchar_t* p = block; p && *p; p += std::wcslen(p) + 1) {
    std::wstring entry = p;
    // The search starts at index 1 because a name may itself begin with an equals sign:
    // "=C:=C:\dir" splits into "=C:" and "C:\dir". An entry without a later sign is skipped.
    size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    std::wstring name = entry.substr(0, eq);
    into[winsim::FoldCase(name)] = {name, entry.substr(eq + 1)};
  }
}

}  // namespace

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token) {
  if (!token) return Fail(ERROR_INVALID_PARAMETER);
  *token = nullptr;
  // The pseudo-handle of the current process is accepted before the table is asked.
  if (process != GetCurrentProcess() && !winsim::detail::LookupHandle(process)) return Fail(ERROR_INVALID_HANDLE);
  if (desiredAccess == 0) return Fail(ERROR_ACCESS_DENIED);
  auto object = std::make_shared<Token>();
  object->access = desiredAccess;
  *token = winsim::detail::InsertHandle(object);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD infoLength,
                         PDWORD returnLength) {
  // A handle of another kind fails the cast and is reported as invalid, just like an unknown one.
  auto object = std::dynamic_pointer_cast<Token>(winsim::detail::LookupHandle(token));
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  if (!(object->access & TOKEN_QUERY)) return Fail(ERROR_ACCESS_DENIED);
  if (infoClass != TokenUser) return Fail(ERROR_INVALID_PARAMETER);
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(winsim::UserSid().c_str(), &sid)) return FALSE;
  const DWORD sidLength = GetLengthSid(sid);
  const DWORD needed = static_cast<DWORD>(sizeof(TOKEN_USER)) + sidLength;
  // Reported before the buffer is checked, so a caller can ask with a null buffer first and then
  // allocate. With a 16-byte TOKEN_USER and a 28-byte SID it gets 44.
  if (returnLength) *returnLength = needed;
  if (!info || infoLength < needed) {
    LocalFree(sid);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  auto* user = static_cast<TOKEN_USER*>(info);
  // The SID goes right behind the structure in the caller's buffer, so the pointer stored below is
  // valid as long as that buffer.
  BYTE* copy = static_cast<BYTE*>(info) + sizeof(TOKEN_USER);
  std::memcpy(copy, sid, sidLength);
  LocalFree(sid);
  user->User.Sid = copy;
  user->User.Attributes = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit) {
  if (!environment) return Fail(ERROR_INVALID_PARAMETER);
  *environment = nullptr;
  if (token) {
    auto object = winsim::detail::LookupHandleAs<Token>(token);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    // Any one of the three rights is enough. The token is only checked; the variables do not
    // depend on it.
    if (!(object->access & (TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE)))
      return Fail(ERROR_ACCESS_DENIED);
  }
  // Keyed by folded name, so Path and PATH share one entry and the finished block comes out sorted
  // by that key.
  std::map<std::wstring, std::pair<std::wstring, std::wstring>> vars;
  if (inherit) {
    LPWCH own = GetEnvironmentStringsW();
    AddBlock(own, vars);
    FreeEnvironmentStringsW(own);
  }
  std::wstring machine = winsim::MachineEnvironmentBlock();
  // Added after the inherited variables, so the machine's value wins where both define a name.
  AddBlock(machine.c_str(), vars);
  std::wstring text;
  for (const auto& [key, entry] : vars) text += entry.first + L"=" + entry.second + L'\0';
  // The extra null closes the block: A=1 and B=2 take 4 + 4 + 1 = 9 characters.
  text += L'\0';
  auto* block = new wchar_t[text.size()];
  std::wmemcpy(block, text.data(), text.size());
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Blocks().insert(block);
  }
  *environment = block;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL DestroyEnvironmentBlock(LPVOID environment) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Erasing doubles as the check: a foreign pointer or a block already destroyed is not in the
  // set, so it fails here and never reaches delete.
  if (!environment || !Blocks().erase(environment)) return Fail(ERROR_INVALID_PARAMETER);
  delete[] static_cast<wchar_t*>(environment);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
