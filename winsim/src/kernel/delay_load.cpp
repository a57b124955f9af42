// The delay-load helper's library step, for each library the program lists.
#include "winsim/delayimp.h"

#include "internal/modules.h"
#include "winsim/errors.h"
#include "winsim/strings.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace winsim::detail {

namespace {

struct Listed {
  const char* name;
  HMODULE module = nullptr;
};

std::mutex g_mutex;

std::vector<Listed>& Libraries() {
  static std::vector<Listed>& libraries = *new std::vector<Listed>;
  return libraries;
}

HMODULE DefaultLoad(const char* name) { return LoadLibrarySearching(FromUtf8(name), 0); }

}  // namespace

bool ListDelayLoadedLibraries(const char* const* names) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (; names && *names; ++names) Libraries().push_back(Listed{*names});
  return true;
}

void LoadDelayLoadedLibraries() {
  std::vector<Listed> libraries;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    libraries = Libraries();
  }
  const PfnDliHook hook = __pfnDliNotifyHook2;
  for (auto& library : libraries) {
    if (library.module) continue;
    DelayLoadInfo info{};
    info.cb = sizeof info;
    info.szDll = library.name;
    info.dlp.fImportByName = TRUE;
    if (hook) hook(dliStartProcessing, &info);
    HMODULE module = hook ? reinterpret_cast<HMODULE>(hook(dliNotePreLoadLibrary, &info)) : nullptr;
    if (!module) module = DefaultLoad(library.name);
    if (!module) {
      info.dwLastError = GetLastError();
      if (hook) module = reinterpret_cast<HMODULE>(hook(dliFailLoadLib, &info));
    }
    info.hmodCur = module;
    if (hook) hook(dliNoteEndProcessing, &info);
    library.module = module;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto& listed : Libraries())
    for (auto& done : libraries)
      if (listed.name == done.name && !listed.module) listed.module = done.module;
}

HMODULE DelayLoadedModule(const char* name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto& listed : Libraries())
    if (name && EqualsNoCase(FromUtf8(listed.name), FromUtf8(name))) return listed.module;
  return nullptr;
}

}  // namespace winsim::detail
