// Host libraries that a program does not need at its start, loaded at the first call of one of
// their functions, as Windows loads a delay-loaded library: the functions the program calls are
// ours, and each hands over to the library's own once it is loaded. A program that never calls
// one never loads the library, and one loaded on a thread of the program's start costs its main
// thread nothing.
#pragma once

#include <atomic>

namespace winsim::detail {

class LazySymbol;

class LazyLibrary {
 public:
  explicit constexpr LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The library's own function of that name, the library loaded first if it is not. A library
  // or function the host lacks ends the process with the loader's message, as a library missing
  // at the program's start would.
  void* Function(const char* name);
  // Whether a call has loaded it.
  bool Loaded();
  // Loads it now, ahead of its first call.
  void Load() { Handle(); }

 private:
  friend class LazySymbol;
  void* Handle();

  const char* soname_;
  void* handle_ = nullptr;
  bool loaded_ = false;            // under the lock of Handle
  LazySymbol* symbols_ = nullptr;  // our functions of it, found as soon as it is loaded; same lock
};

// One of our functions of a lazy library. Its address is looked up by the thread that loads the
// library, right after the load, so that a first call on another thread takes no lock: looking a
// symbol up waits for any library another thread is loading meanwhile, and the network stack
// takes a while.
class LazySymbol {
 public:
  constexpr LazySymbol(LazyLibrary& library, const char* name) : library_(&library), name_(name) {}
  LazySymbol(const LazySymbol&) = delete;
  LazySymbol& operator=(const LazySymbol&) = delete;

  void* Address() {
    void* address = address_.load(std::memory_order_acquire);
    return address ? address : Resolve();
  }
  // Puts it on its library's list (at the program's start); true.
  bool List();

 private:
  friend class LazyLibrary;
  void* Resolve();
  // Takes its address from the loaded library, when the library has it.
  void Find(void* handle);

  LazyLibrary* library_;
  const char* name_;
  std::atomic<void*> address_{nullptr};
  LazySymbol* next_ = nullptr;  // under the lock of LazyLibrary::Handle
};

// Function pointer of the library's function under the type of our own declaration.
template <class F>
F LazyFunction(LazySymbol& symbol, F) {
  return reinterpret_cast<F>(symbol.Address());
}

// The page kit's drawing and picture libraries (lazy/kit.cpp), loaded now; Xlib waits for a display.
void LoadKitLibraries();

}  // namespace winsim::detail

// The symbol of our function `name` of a library, listed with it: lazy_symbol_<name>.
#define WINSIM_LAZY_SYMBOL(library, name)                                            \
  namespace {                                                                        \
  winsim::detail::LazySymbol lazy_symbol_##name(library, #name);                     \
  [[maybe_unused]] const bool lazy_symbol_listed_##name = lazy_symbol_##name.List(); \
  }

// Defines the function `name` of a library (its declaration in the library's own header gives
// the signature, checked against ours): it calls the library's function once the library is in.
#define WINSIM_LAZY_FUNCTION(library, result, name, parameters, arguments)       \
  WINSIM_LAZY_SYMBOL(library, name)                                             \
  extern "C" result name parameters {                                           \
    return winsim::detail::LazyFunction(lazy_symbol_##name, &::name) arguments; \
  }
