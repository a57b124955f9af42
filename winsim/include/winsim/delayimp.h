// Delay-loaded libraries and the loader's notification hook, as the delay-load helper has them.
//
// A program lists the libraries it delay-loads (what the linker's /DELAYLOAD options say) with
// WINSIM_DELAYLOAD_LIBRARIES next to its entry, and may define the hook:
//
//   extern "C" const PfnDliHook __pfnDliNotifyHook2 = MyHook;
//
// winsim's functions are bound into the program when it is linked, so no first call into a
// library can be caught: the loader loads each listed library as the program starts, before its
// entry, with the helper's notifications in the helper's order (start, before the load, a failed
// load, end). A library that cannot be loaded is left unloaded.
#pragma once

#include "winsim/base.h"
#include "winsim/libloader.h"

typedef struct DelayLoadProc {
  BOOL fImportByName;
  union {
    LPCSTR szProcName;
    DWORD dwOrdinal;
  };
} DelayLoadProc;

typedef struct DelayLoadInfo {
  DWORD cb;            // the structure's size
  const void* pidd;    // the import descriptor: none here
  FARPROC* ppfn;       // where the function's address goes: none here
  LPCSTR szDll;        // the library's name as the program lists it
  DelayLoadProc dlp;
  HMODULE hmodCur;     // the library's module, once it is loaded
  FARPROC pfnCur;
  DWORD dwLastError;   // the failed load's status
} DelayLoadInfo, *PDelayLoadInfo;

enum {
  dliStartProcessing,
  dliNoteStartProcessing = dliStartProcessing,
  dliNotePreLoadLibrary,      // the hook may return the module to use (as a FARPROC)
  dliNotePreGetProcAddress,
  dliFailLoadLib,             // the hook may return a module after all
  dliFailGetProc,
  dliNoteEndProcessing,
};

typedef FARPROC(WINAPI* PfnDliHook)(unsigned dliNotify, PDelayLoadInfo pdli);

// The program's hook; winsim's own default is none.
extern "C" const PfnDliHook __pfnDliNotifyHook2;

namespace winsim::detail {
bool ListDelayLoadedLibraries(const char* const* names);  // NULL-terminated, kept as given
void LoadDelayLoadedLibraries();
// The module a listed library was loaded as, null when it was not.
HMODULE DelayLoadedModule(const char* name);
}  // namespace winsim::detail

#define WINSIM_DELAYLOAD_LIBRARIES(...)                                          \
  static const char* const winsimDelayLoaded_[] = {__VA_ARGS__, nullptr};       \
  [[maybe_unused]] static const bool winsimDelayLoadedListed_ =                 \
      winsim::detail::ListDelayLoadedLibraries(winsimDelayLoaded_)
