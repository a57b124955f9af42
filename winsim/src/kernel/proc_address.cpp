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
#include "winsim/codepage.h"
#include "winsim/resources.h"
#include "winsim/shellscalingapi.h"

#include "process_internal.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>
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
  DWORD sinceMajor, sinceMinor;  // the export first shipped with this Windows
};

bool WindowsAtLeast(DWORD major, DWORD minor) {
  auto ma = winsim::MachineFact("/os/major", 10), mi = winsim::MachineFact("/os/minor", 0);
  DWORD a = ma.is_number() ? ma.get<DWORD>() : 10, b = mi.is_number() ? mi.get<DWORD>() : 0;
  return a > major || (a == major && b >= minor);
}

// The system libraries of the machine: their functions are winsim's own, so each is a name, a
// handle and the exports that programs look up at run time. "known" ones are on the KnownDLLs
// list, which a bare name finds before any folder; "atStart" ones every program has loaded.
struct SystemLibrary {
  const wchar_t* name;
  uintptr_t base;
  bool known;
  bool atStart;
  DWORD sinceMajor, sinceMinor;
};
const SystemLibrary kSystemLibraries[] = {
    {L"ntdll.dll", 0x77000000, true, true, 5, 0},      {L"kernel32.dll", 0x76000000, true, true, 5, 0},
    {L"KernelBase.dll", 0x75f00000, false, true, 6, 1}, {L"user32.dll", 0x75e00000, true, true, 5, 0},
    {L"gdi32.dll", 0x75d00000, true, true, 5, 0},      {L"advapi32.dll", 0x75c00000, true, false, 5, 0},
    {L"SHCore.dll", 0x75b00000, true, false, 6, 2},    {L"shell32.dll", 0x75a00000, true, false, 5, 0},
    {L"shlwapi.dll", 0x75900000, true, false, 5, 0},   {L"ole32.dll", 0x75800000, true, false, 5, 0},
    {L"oleaut32.dll", 0x75700000, true, false, 5, 0},  {L"comdlg32.dll", 0x75600000, true, false, 5, 0},
    {L"imm32.dll", 0x75500000, true, false, 5, 0},     {L"ws2_32.dll", 0x75400000, true, false, 5, 0},
    {L"gdiplus.dll", 0x75300000, true, false, 5, 0},   {L"crypt32.dll", 0x75200000, false, false, 5, 0},
    {L"wintrust.dll", 0x75100000, false, false, 5, 0}, {L"winhttp.dll", 0x75000000, false, false, 5, 0},
    {L"urlmon.dll", 0x74f00000, false, false, 5, 0},   {L"dbghelp.dll", 0x74e00000, false, false, 5, 0},
    {L"winmm.dll", 0x74d00000, false, false, 5, 0},    {L"wininet.dll", 0x74c00000, false, false, 5, 0},
    {L"bcrypt.dll", 0x74b00000, false, false, 6, 0},   {L"oleacc.dll", 0x74a00000, false, false, 5, 0},
    {L"comctl32.dll", 0x74900000, false, false, 5, 0}, {L"msi.dll", 0x74800000, false, false, 5, 0},
    {L"winspool.drv", 0x74700000, false, false, 5, 0}, {L"userenv.dll", 0x74600000, false, false, 5, 0},
    {L"uxtheme.dll", 0x74500000, false, false, 5, 0},  {L"usp10.dll", 0x74400000, false, false, 5, 0},
};

const SystemLibrary* SystemLibraryOf(HMODULE module) {
  for (const auto& library : kSystemLibraries)
    if (reinterpret_cast<HMODULE>(library.base) == module) return &library;
  return nullptr;
}

// A system library of that file name that this Windows has.
const SystemLibrary* SystemLibraryNamed(const std::wstring& name) {
  for (const auto& library : kSystemLibraries)
    if (winsim::EqualsNoCase(name, library.name)) return WindowsAtLeast(library.sinceMajor, library.sinceMinor) ? &library : nullptr;
  return nullptr;
}

FARPROC Lookup(const ExportEntry* table, size_t count, const char* name) {
  for (size_t i = 0; i < count; ++i)
    if (std::strcmp(table[i].name, name) == 0)
      return WindowsAtLeast(table[i].sinceMajor, table[i].sinceMinor) ? table[i].address : nullptr;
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
// Kept through the exit, never destroyed: a thread still at work while the program's destructors
// run keeps reaching the system's state, as it does on Windows until the process is torn down.
std::map<HMODULE, HostLibrary>& g_libraries = *new std::map<HMODULE, HostLibrary>;
// LoadLibrary's loads of system libraries not loaded at start
std::map<HMODULE, int>& g_systemLoads = *new std::map<HMODULE, int>;
DWORD g_defaultSearch = 0;  // SetDefaultDllDirectories' flags; 0: the standard order

HostLibrary* HostLibraryOf(HMODULE module) {
  auto it = g_libraries.find(module);
  return it == g_libraries.end() ? nullptr : &it->second;
}

HMODULE LoadSystemLibrary(const SystemLibrary& library) {
  HMODULE module = reinterpret_cast<HMODULE>(library.base);
  if (!library.atStart) {
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    ++g_systemLoads[module];
  }
  SetLastError(ERROR_SUCCESS);
  return module;
}

std::wstring FileNameOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

bool Below(const std::wstring& path, const std::wstring& folder) {
  return path.size() > folder.size() && winsim::EqualsNoCase(path.substr(0, folder.size()), folder) &&
         path[folder.size()] == L'\\';
}

// A library file by its full Windows path: a system library in the system folder, else a library
// of ours that the host's loader maps. 0 with the status where there is none.
HMODULE LoadLibraryFile(const std::wstring& fileName, bool quietWhenMissing) {
  auto path = Resolve(fileName.c_str());
  if (!path) return nullptr;
  const std::wstring name = FileNameOf(path->windows);
  for (const wchar_t* folder : {L"C:\\Windows\\System32", L"C:\\Windows\\SysWOW64"})
    if (Below(path->windows, folder) && path->windows.size() == std::wcslen(folder) + 1 + name.size())
      if (const SystemLibrary* library = SystemLibraryNamed(name)) return LoadSystemLibrary(*library);
  struct stat st;
  if (stat(path->host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (!quietWhenMissing) SetLastError(ERROR_MOD_NOT_FOUND);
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
      SetLastError(ERROR_SUCCESS);
      return known;
    }
  HMODULE loaded = reinterpret_cast<HMODULE>(handle);
  g_libraries[loaded] = HostLibrary{handle, name, 1};
  SetLastError(ERROR_SUCCESS);
  return loaded;
}

std::wstring ApplicationFolder() {
  std::wstring own = OwnImageWindowsPath();
  size_t slash = own.find_last_of(L'\\');
  return slash == std::wstring::npos ? own : own.substr(0, slash);
}

std::vector<std::wstring> PathFolders() {
  std::vector<std::wstring> out;
  DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (!n) return out;
  std::wstring value(n, L'\0');
  value.resize(GetEnvironmentVariableW(L"PATH", value.data(), n));
  for (size_t start = 0; start <= value.size();) {
    size_t end = value.find(L';', start);
    if (end == std::wstring::npos) end = value.size();
    std::wstring folder = value.substr(start, end - start);
    folder.erase(std::remove(folder.begin(), folder.end(), L'"'), folder.end());
    while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    if (!folder.empty()) out.push_back(folder);
    start = end + 1;
  }
  return out;
}

}  // namespace

namespace winsim::detail {

bool FreeHostLibrary(HMODULE module) {
  std::lock_guard<std::mutex> lock(g_libraryMutex);
  if (const SystemLibrary* library = SystemLibraryOf(module)) {
    if (library->atStart) return true;
    auto it = g_systemLoads.find(module);
    if (it == g_systemLoads.end()) return false;
    if (--it->second == 0) g_systemLoads.erase(it);
    return true;
  }
  HostLibrary* library = HostLibraryOf(module);
  if (!library) return false;
  if (--library->loads == 0) {
    dlclose(library->handle);
    g_libraries.erase(module);
  }
  return true;
}

std::wstring SystemLibraryName(HMODULE module) {
  const SystemLibrary* library = SystemLibraryOf(module);
  return library ? library->name : std::wstring();
}

HMODULE LoadedModuleNamed(const std::wstring& name) {
  const SystemLibrary* library = SystemLibraryNamed(name);
  std::lock_guard<std::mutex> lock(g_libraryMutex);
  if (library) {
    HMODULE module = reinterpret_cast<HMODULE>(library->base);
    if (library->atStart || g_systemLoads.count(module)) return module;
  }
  for (auto& [module, host] : g_libraries)
    if (winsim::EqualsNoCase(host.name, name)) return module;
  return nullptr;
}

// The search of Windows for a library's name ("Dynamic-link library search order"): a full path
// as it is; a bare name among the loaded modules, then the known libraries, then the folders the
// flags (or SetDefaultDllDirectories, or the standard order) give.
HMODULE LoadLibrarySearching(const std::wstring& fileName, DWORD flags) {
  if (fileName.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::wstring name = fileName;
  // No extension: ".dll"; a trailing dot: none.
  if (FileNameOf(name).find(L'.') == std::wstring::npos)
    name += L".dll";
  else if (name.back() == L'.')
    name.pop_back();
  bool full = (name.size() > 2 && name[1] == L':' && (name[2] == L'\\' || name[2] == L'/')) ||
              name.rfind(L"\\\\", 0) == 0;
  if (full) return LoadLibraryFile(name, false);
  if (name.find_first_of(L"\\/") != std::wstring::npos) return LoadLibraryFile(CurrentWindowsDirectory() + L"\\" + name, false);
  if (HMODULE loaded = LoadedModuleNamed(name)) {
    if (const SystemLibrary* library = SystemLibraryOf(loaded)) return LoadSystemLibrary(*library);
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    ++g_libraries[loaded].loads;
    return loaded;
  }
  const SystemLibrary* system = SystemLibraryNamed(name);
  if (system && system->known) return LoadSystemLibrary(*system);
  DWORD search = flags & kLoadLibrarySearchFlags;
  if (!search) {
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    search = g_defaultSearch;
  }
  if (search & LOAD_LIBRARY_SEARCH_DEFAULT_DIRS) search |= LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
  std::vector<std::wstring> folders;
  const std::wstring systemFolder = SystemDirectory();
  if (!search) {
    folders = {ApplicationFolder(), systemFolder, WindowsDirectory(), CurrentWindowsDirectory()};
    for (auto& folder : PathFolders()) folders.push_back(folder);
  } else {
    if (search & LOAD_LIBRARY_SEARCH_APPLICATION_DIR) folders.push_back(ApplicationFolder());
    if (search & LOAD_LIBRARY_SEARCH_SYSTEM32) folders.push_back(systemFolder);
  }
  for (const auto& folder : folders) {
    if (system && winsim::EqualsNoCase(folder, systemFolder)) return LoadSystemLibrary(*system);
    std::wstring candidate = folder + (folder.back() == L'\\' ? L"" : L"\\") + name;
    DWORD before = GetLastError();
    if (HMODULE module = LoadLibraryFile(candidate, true)) return module;
    if (GetLastError() == ERROR_BAD_EXE_FORMAT) return nullptr;
    SetLastError(before);
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

}  // namespace winsim::detail

HMODULE LoadLibraryW(LPCWSTR fileName) {
  if (!fileName || !*fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadLibrarySearching(fileName, 0);
}

HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags) {
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int n = MultiByteToWideChar(CP_ACP, 0, fileName, -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, fileName, -1, wide.data(), n);
  wide.resize(std::wcslen(wide.c_str()));
  return LoadLibraryExW(wide.c_str(), file, flags);
}

BOOL SetDefaultDllDirectories(DWORD directoryFlags) {
  const DWORD allowed = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                        LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  if (!directoryFlags || (directoryFlags & ~allowed)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(g_libraryMutex);
  g_defaultSearch = directoryFlags;
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  static const ExportEntry ntdll[] = {
      {"RtlGetVersion", Export(&RtlGetVersion), 5, 0},
  };
  static const ExportEntry kernel32[] = {
      {"IsWow64Process", Export(&IsWow64Process), 5, 1},
      {"GetNativeSystemInfo", Export(&GetNativeSystemInfo), 5, 1},
      {"GetSystemInfo", Export(&GetSystemInfo), 0, 0},
      {"GetProductInfo", Export(&GetProductInfo), 6, 0},
      {"Wow64DisableWow64FsRedirection", Export(&Wow64DisableWow64FsRedirection), 5, 2},
      {"Wow64RevertWow64FsRedirection", Export(&Wow64RevertWow64FsRedirection), 5, 2},
      {"SetDefaultDllDirectories", Export(&SetDefaultDllDirectories), 6, 2},
  };
  static const ExportEntry user32[] = {
      {"SetProcessDPIAware", Export(&SetProcessDPIAware), 6, 0},
      {"IsProcessDPIAware", Export(&IsProcessDPIAware), 6, 0},
  };
  static const ExportEntry shcore[] = {
      {"SetProcessDpiAwareness", Export(&SetProcessDpiAwareness), 6, 3},
      {"GetProcessDpiAwareness", Export(&GetProcessDpiAwareness), 6, 3},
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
  else if (const SystemLibrary* library = SystemLibraryOf(module)) {
    if (winsim::EqualsNoCase(library->name, L"user32.dll")) found = Lookup(user32, sizeof user32 / sizeof *user32, procName);
    if (winsim::EqualsNoCase(library->name, L"SHCore.dll")) found = Lookup(shcore, sizeof shcore / sizeof *shcore, procName);
  } else if (ModuleFileName(module).empty()) {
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
