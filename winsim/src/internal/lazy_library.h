// Host libraries that a program does not need at its start, loaded at the first call of one of
// their functions, as Windows loads a delay-loaded library: the functions the program calls are
// ours, and each hands over to the library's own once it is loaded. A program that never calls
// one never loads the library, and one loaded on a thread of the program's start costs its main
// thread nothing.
#pragma once

namespace winsim::detail {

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
  void* Handle();

  const char* soname_;
  void* handle_ = nullptr;
  bool loaded_ = false;  // under the lock of Handle
};

// Function pointer of the library's function under the type of our own declaration.
template <class F>
F LazyFunction(LazyLibrary& library, const char* name, F) {
  return reinterpret_cast<F>(library.Function(name));
}

// The page kit's drawing and picture libraries (lazy/kit.cpp), loaded now; Xlib waits for a display.
void LoadKitLibraries();

}  // namespace winsim::detail

// Defines the function `name` of a library (its declaration in the library's own header gives
// the signature, checked against ours): it calls the library's function once the library is in.
#define WINSIM_LAZY_FUNCTION(library, result, name, parameters, arguments)                      \
  extern "C" result name parameters {                                                          \
    static const auto real = winsim::detail::LazyFunction(library, #name, &::name);           \
    return real arguments;                                                                     \
  }
