// A small program with the installer's crash handler that crashes as it is told:
//   crash_program KIND [LEVEL]
// KIND: main-null, worker-null, worker-overflow, malloc-locked (a fault while the allocator's lock
// is held), abort, pure-virtual, terminate, noexcept-throw, failed-new,
// released-null (the handler released first), tool-null (a run that offers nothing), wait (30 s, to be stopped), none (a normal end with 0).
// LEVEL: the log level of its logger ("Debug", "Info"; none: no logger).
#include "CrashHandler.h"

#include <Log.h>

#include <winsim/entry.h>
#include <winsim/windows.h>

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// In a sanitized build the faults stay this program's own: the sanitizer leaves the signals to
// the crash handler, and to the system once the handler is released.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
}
#endif

static const bool g_armed = VeldInstaller::ArmCrashHandler();

namespace {

volatile int* volatile g_nowhere = nullptr;

// The faults are the point: a sanitized build must let them happen, not report them first.
__attribute__((no_sanitize("undefined"))) void NullWrite() { *g_nowhere = 1; }

// While Base is being built its object has Base's table, whose Pure is the run time's pure-call
// entry. Unoptimised, so that the compiler keeps the call it may assume never happens.
struct Base {
  Base();
  void Call();
  virtual void Pure() = 0;
  virtual ~Base() = default;
};
__attribute__((noinline, optimize("O0"))) Base::Base() { Call(); }
__attribute__((noinline, optimize("O0"))) void Base::Call() { Pure(); }
struct Derived : Base {
  void Pure() override {}
};

// Recursion without end, kept as calls: each frame holds a page that the compiler cannot drop.
__attribute__((noinline, optimize("O0"), no_sanitize("address", "undefined"))) int Overflow(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;  // never: the stack ends first
  return Overflow(depth + 1) + frame[0];
}
void OverflowForever() { Overflow(0); }

// The allocator prints its statistics while it holds its lock; the stream they go to faults.
FILE* g_standardError = nullptr;
__attribute__((no_sanitize("undefined"))) ssize_t FaultingWrite(void*, const char*, size_t) {
  // The stream's own lock is given back (twice: the statistics and the print each took it), the
  // allocator's stays taken.
  FILE* trap = stderr;
  stderr = g_standardError;
  funlockfile(trap);
  funlockfile(trap);
  NullWrite();
  return 0;
}
void FaultWithTheAllocatorLocked() {
  cookie_io_functions_t io{nullptr, &FaultingWrite, nullptr, nullptr};
  FILE* trap = fopencookie(nullptr, "w", io);
  setvbuf(trap, nullptr, _IONBF, 0);
  g_standardError = stderr;
  stderr = trap;
  malloc_stats();
  stderr = g_standardError;
}

void Throws() { throw std::runtime_error("thrown where nothing may be"); }
void NoThrow() noexcept { Throws(); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring kind = argc > 1 ? argv[1] : L"none";
  if (argc > 2) {
    const std::wstring level = argv[2];
    Log::LoggerInstance() = std::make_shared<Log::Logger>(
        L"C:\\Crash\\Logs", level == L"Debug" ? Log::Level::Debug : Log::Level::Info, 20971520, 50);
    LOG_RECORD(Log::Level::Info, L"inst") << "crash program: " << kind;
  }
  if (kind == L"main-null") NullWrite();
  if (kind == L"worker-null") std::thread(&NullWrite).join();
  if (kind == L"worker-overflow") std::thread(&OverflowForever).join();
  if (kind == L"malloc-locked") FaultWithTheAllocatorLocked();
  if (kind == L"abort") std::abort();
  if (kind == L"pure-virtual") Derived();
  if (kind == L"terminate") std::terminate();
  if (kind == L"noexcept-throw") NoThrow();
  if (kind == L"failed-new") {
    volatile size_t huge = ~size_t(0) / 4;
    char* p = new char[huge];
    p[0] = 0;
    delete[] p;
  }
  if (kind == L"wait") {
    // Tells the test it is armed and waiting, then waits to be stopped.
    CloseHandle(CreateFileW(L"C:\\Crash\\waiting", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    Sleep(30000);
  }
  if (kind == L"tool-null") {
    VeldInstaller::SetCrashOfferShown(false);
    NullWrite();
  }
  if (kind == L"released-null") {
    VeldInstaller::ReleaseCrashHandler();
    NullWrite();
  }
  return 0;
}

WINSIM_WMAIN_ENTRY(32)
