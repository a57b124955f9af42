/*
 * Opens a shared library at first need and finds its functions by name. Symbols join their
 * library's list through List; Handle opens the library once and fills in the addresses it can
 * find, while a symbol listed later is looked up at once. A symbol still without an address goes
 * through Resolve and Function, which end the process if the name is absent. One mutex guards the
 * lists and load state; the addresses are atomic.
 */
#include "internal/lazy_library.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <dlfcn.h>
#include <unistd.h>

namespace winsim::detail {

namespace {

// Built at first use, so the lock is ready even if List runs while another file's globals are
// still being constructed.
std::mutex& LoadLock() {
  static std::mutex lock;
  return lock;
}

// Ends the process as the system's loader does, with status 127. Handle calls this with the lock
// held, so it must be _exit: exit would run cleanup code, which could call Loaded and wait for
// that lock forever.
[[noreturn]] void Missing(const char* what) {
  char program[256] = "program";
  // readlink writes no terminator, so one byte is kept for it. If it fails, index 7 ends the
  // default word "program".
  const ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
  program[n > 0 ? n : 7] = '\0';
  std::fprintf(stderr, "%s: error while loading shared libraries: %s\n", program, what);
  std::fflush(stderr);
  _exit(127);
}

}  // namespace

void* LazyLibrary::Handle() {
  std::lock_guard<std::mutex> lock(LoadLock());
  if (!loaded_) {
    handle_ = dlopen(soname_, RTLD_LAZY | RTLD_LOCAL);
    if (!handle_) Missing(dlerror());
    loaded_ = true;
    // A function the library lacks is left to its first call, which ends the process.
    for (LazySymbol* symbol = symbols_; symbol; symbol = symbol->next_) symbol->Find(handle_);
  }
  return handle_;
}

bool LazyLibrary::Loaded() {
  std::lock_guard<std::mutex> lock(LoadLock());
  return loaded_;
}

void* LazyLibrary::Function(const char* name) {
  void* handle = Handle();
  // Clears any older error, so the text given to Missing belongs to this dlsym.
  dlerror();
  void* function = dlsym(handle, name);
  if (!function) Missing(dlerror());
  return function;
}

bool LazySymbol::List() {
  std::lock_guard<std::mutex> lock(LoadLock());
  next_ = library_->symbols_;
  library_->symbols_ = this;
  if (library_->loaded_) Find(library_->handle_);
  return true;
}

void LazySymbol::Find(void* handle) {
  if (void* address = dlsym(handle, name_)) address_.store(address, std::memory_order_release);
}

void* LazySymbol::Resolve() {
  void* address = library_->Function(name_);
  // Two threads may both get here; they find the same address, so the second store changes
  // nothing.
  address_.store(address, std::memory_order_release);
  return address;
}

}  // namespace winsim::detail
