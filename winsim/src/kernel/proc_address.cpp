// LoadLibraryW and GetProcAddress: the system libraries, whose exports are winsim's own functions,
// and libraries of ours in the machine, which the host's loader maps.
#include "internal/files.h"
#include "winsim/libloader.h"

#include "internal/modules.h"
#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/process.h"
#include "winsim/strings.h"
#include "winsim/sysinfo.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <mutex>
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

// Libraries mapped by the host's loader, by the handle handed out; each load counts, as on Windows.
struct HostLibrary {
  void* handle;
  std::wstring name;
  int loads;
};
std::mutex g_libraryMutex;
std::map<HMODULE, HostLibrary> g_libraries;

HostLibrary* HostLibraryOf(HMODULE module) {
  auto it = g_libraries.find(module);
  return it == g_libraries.end() ? nullptr : &it->second;
}

}  // namespace

namespace winsim::detail {

bool FreeHostLibrary(HMODULE module) {
  std::lock_guard<std::mutex> lock(g_libraryMutex);
  HostLibrary* library = HostLibraryOf(module);
  if (!library) return false;
  if (--library->loads == 0) {
    dlclose(library->handle);
    g_libraries.erase(module);
  }
  return true;
}

}  // namespace winsim::detail

HMODULE LoadLibraryW(LPCWSTR fileName) {
  if (!fileName || !*fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HMODULE module = GetModuleHandleW(fileName);
  if (module == NtdllModule() || module == Kernel32Module()) return module;
  // Only full paths: the search order of bare names is not served.
  std::wstring name(fileName);
  bool full = (name.size() > 2 && name[1] == L':' && (name[2] == L'\\' || name[2] == L'/')) ||
              name.rfind(L"\\\\", 0) == 0;
  if (!full) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  auto path = Resolve(fileName);
  if (!path) return nullptr;
  struct stat st;
  if (stat(path->host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The library's own exports only: RTLD_LOCAL keeps them from answering other look-ups.
  void* handle = dlopen(path->host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_libraryMutex);
  for (auto& [known, library] : g_libraries)
    if (library.handle == handle) {
      ++library.loads;
      dlclose(handle);  // the host counted this load as well
      return known;
    }
  HMODULE loaded = reinterpret_cast<HMODULE>(handle);
  size_t slash = path->windows.find_last_of(L'\\');
  g_libraries[loaded] = HostLibrary{handle, slash == std::wstring::npos ? path->windows : path->windows.substr(slash + 1), 1};
  return loaded;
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
  {
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    if (HostLibrary* library = HostLibraryOf(module)) {
      void* symbol = dlsym(library->handle, procName);
      if (!symbol || TakenAway(library->name, procName)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
      }
      return reinterpret_cast<FARPROC>(symbol);
    }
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
