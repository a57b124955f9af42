// LoadLibraryW and GetProcAddress for the system libraries, whose exports are winsim's own functions.
#include "internal/files.h"
#include "winsim/libloader.h"

#include "internal/modules.h"
#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/process.h"
#include "winsim/strings.h"
#include "winsim/sysinfo.h"

#include <cstring>
#include <string>

using namespace winsim::detail;

namespace {

template <class F>
FARPROC Export(F* function) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(function));
}

struct ExportEntry {
  const char* name;
  FARPROC address;
  DWORD sinceMajor;  // the export first shipped with this Windows
};

FARPROC Lookup(const ExportEntry* table, size_t count, const char* name) {
  for (size_t i = 0; i < count; ++i) {
    if (std::strcmp(table[i].name, name) != 0) continue;
    auto major = winsim::MachineFact("/os/major", 10);
    if (major.is_number() && major.get<DWORD>() < table[i].sinceMajor) return nullptr;
    return table[i].address;
  }
  return nullptr;
}

bool TakenAway(const std::wstring& module, const char* name) {
  auto missing = winsim::MachineFact("/faults/missing_exports", nullptr);
  if (!missing.is_array()) return false;
  std::string wanted = winsim::ToUtf8(module) + "!" + name;
  for (const auto& entry : missing)
    if (entry.is_string() && winsim::EqualsNoCase(winsim::FromUtf8(entry.get<std::string>()), winsim::FromUtf8(wanted)))
      return true;
  return false;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR fileName) {
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HMODULE module = GetModuleHandleW(fileName);
  if (module == NtdllModule() || module == Kernel32Module()) return module;
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  static const ExportEntry ntdll[] = {
      {"RtlGetVersion", Export(&RtlGetVersion), 5},
  };
  static const ExportEntry kernel32[] = {
      {"IsWow64Process", Export(&IsWow64Process), 5},
      {"GetNativeSystemInfo", Export(&GetNativeSystemInfo), 5},
      {"GetSystemInfo", Export(&GetSystemInfo), 0},
      {"GetProductInfo", Export(&GetProductInfo), 6},
      {"Wow64DisableWow64FsRedirection", Export(&Wow64DisableWow64FsRedirection), 5},
      {"Wow64RevertWow64FsRedirection", Export(&Wow64RevertWow64FsRedirection), 5},
  };
  // Look-ups by ordinal are not served.
  if (!procName || reinterpret_cast<uintptr_t>(procName) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  FARPROC found = nullptr;
  if (module == NtdllModule())
    found = Lookup(ntdll, sizeof ntdll / sizeof *ntdll, procName);
  else if (module == Kernel32Module())
    found = Lookup(kernel32, sizeof kernel32 / sizeof *kernel32, procName);
  else if (ModuleFileName(module).empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (!found || TakenAway(ModuleFileName(module), procName)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return found;
}

BOOL Wow64DisableWow64FsRedirection(PVOID* oldValue) {
  if (!winsim::IsWow64Image()) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  if (oldValue) *oldValue = reinterpret_cast<PVOID>(static_cast<uintptr_t>(t_fsRedirectionOff ? 1 : 0));
  t_fsRedirectionOff = true;
  return TRUE;
}

BOOL Wow64RevertWow64FsRedirection(PVOID oldValue) {
  if (!winsim::IsWow64Image()) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  t_fsRedirectionOff = oldValue != nullptr;
  return TRUE;
}
