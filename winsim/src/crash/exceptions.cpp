// Structured exceptions from real faults, and the C run time's error hooks.
#include "winsim/crash.h"

#include "crash_internal.h"

#include "winsim/process.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

namespace winsim::detail {

void ContextFromHost(const void* hostContext, CONTEXT* context) {
  const auto* uc = static_cast<const ucontext_t*>(hostContext);
  std::memset(context, 0, sizeof *context);
  const greg_t* g = uc->uc_mcontext.gregs;
  context->ContextFlags = CONTEXT_FULL | CONTEXT_SEGMENTS;
  context->Rax = g[REG_RAX];
  context->Rcx = g[REG_RCX];
  context->Rdx = g[REG_RDX];
  context->Rbx = g[REG_RBX];
  context->Rsp = g[REG_RSP];
  context->Rbp = g[REG_RBP];
  context->Rsi = g[REG_RSI];
  context->Rdi = g[REG_RDI];
  context->R8 = g[REG_R8];
  context->R9 = g[REG_R9];
  context->R10 = g[REG_R10];
  context->R11 = g[REG_R11];
  context->R12 = g[REG_R12];
  context->R13 = g[REG_R13];
  context->R14 = g[REG_R14];
  context->R15 = g[REG_R15];
  context->Rip = g[REG_RIP];
  context->EFlags = static_cast<DWORD>(g[REG_EFL]);
  const unsigned long long segments = static_cast<unsigned long long>(g[REG_CSGSFS]);
  context->SegCs = static_cast<WORD>(segments & 0xFFFF);
  context->SegGs = static_cast<WORD>((segments >> 16) & 0xFFFF);
  context->SegFs = static_cast<WORD>((segments >> 32) & 0xFFFF);
  if (uc->uc_mcontext.fpregs) {
    std::memcpy(context->FltSave, uc->uc_mcontext.fpregs, sizeof context->FltSave);
    context->MxCsr = uc->uc_mcontext.fpregs->mxcsr;
  }
}

}  // namespace winsim::detail

namespace {

using winsim::detail::ContextFromHost;

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
std::atomic<_purecall_handler> g_purecall{nullptr};
std::atomic<_invalid_parameter_handler> g_invalidParameter{nullptr};
std::atomic<unsigned> g_abortFlags{_WRITE_ABORT_MSG | _CALL_REPORTFAULT};

const int kFaults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
struct sigaction g_previous[4];
bool g_installed = false;

// The faulting thread may have run out of stack: the filter runs on one of its own.
alignas(16) char g_alternateStack[256 * 1024];

DWORD ExceptionCodeOf(int signal, int code) {
  switch (signal) {
    case SIGILL: return EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF: return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV: return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF: return EXCEPTION_FLT_OVERFLOW;
        default: return EXCEPTION_FLT_INVALID_OPERATION;
      }
    default: return EXCEPTION_ACCESS_VIOLATION;
  }
}

void OnFault(int signal, siginfo_t* info, void* hostContext) {
  // One record per thread: a second thread that faults meanwhile keeps its own.
  static thread_local EXCEPTION_RECORD record;
  static thread_local CONTEXT context;
  ContextFromHost(hostContext, &context);
  std::memset(&record, 0, sizeof record);
  record.ExceptionCode = ExceptionCodeOf(signal, info->si_code);
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
  if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
    // Read (0) or write (1), then the address that was touched.
    const auto* uc = static_cast<const ucontext_t*>(hostContext);
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = (uc->uc_mcontext.gregs[REG_ERR] & 0x2) ? 1 : 0;
    record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info->si_addr);
  }
  EXCEPTION_POINTERS pointers{&record, &context};
  LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
  LONG verdict = filter ? filter(&pointers) : EXCEPTION_CONTINUE_SEARCH;
  if (verdict == EXCEPTION_CONTINUE_EXECUTION) return;
  if (verdict == EXCEPTION_EXECUTE_HANDLER) TerminateProcess(GetCurrentProcess(), record.ExceptionCode);
  // The system's own end: the fault again, without us.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
}

void EnsureAlternateStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  stack_t stack{};
  stack.ss_sp = g_alternateStack;
  stack.ss_size = sizeof g_alternateStack;
  sigaltstack(&stack, nullptr);
}

// Every other thread gets an alternate stack of its own when it starts, so that a stack overflow
// on any thread still reaches the filter (as Windows raises it on any thread). Pages are only
// reserved until a fault touches them.
class ThreadAlternateStack {
 public:
  ThreadAlternateStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // one is set
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* memory = mmap(nullptr, kSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
    if (memory == MAP_FAILED) return;
    mprotect(memory, page, PROT_NONE);  // an overflow of the handler itself faults, not writes on
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = kSize;
    if (sigaltstack(&stack, nullptr) != 0) {
      munmap(memory, kSize + page);
      return;
    }
    memory_ = memory;
    length_ = kSize + page;
  }
  ~ThreadAlternateStack() {
    if (!memory_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory_, length_);
  }
  ThreadAlternateStack(const ThreadAlternateStack&) = delete;
  ThreadAlternateStack& operator=(const ThreadAlternateStack&) = delete;

 private:
  static constexpr size_t kSize = 256 * 1024;
  void* memory_ = nullptr;
  size_t length_ = 0;
};

struct ThreadStart {
  void* (*routine)(void*);
  void* argument;
};

void* StartWithAlternateStack(void* given) {
  const ThreadStart start = *static_cast<ThreadStart*>(given);
  delete static_cast<ThreadStart*>(given);
  ThreadAlternateStack stack;
  return start.routine(start.argument);
}

}  // namespace

// Every thread of the process starts here, whoever creates it (the C++ run time too): the
// system's own thread creation runs the routine on a thread that has its alternate stack.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (!next) return EAGAIN;
  auto* start = new (std::nothrow) ThreadStart{routine, argument};
  if (!start) return EAGAIN;
  const int status = next(thread, attributes, &StartWithAlternateStack, start);
  if (status != 0) delete start;
  return status;
}


LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  LPTOP_LEVEL_EXCEPTION_FILTER previous = g_filter.exchange(filter);
  winsim::detail::NoteFilterSet(filter != nullptr);
  if (filter && !g_installed) {
    EnsureAlternateStack();
    struct sigaction action {};
    action.sa_sigaction = &OnFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 4; ++i) sigaction(kFaults[i], &action, &g_previous[i]);
    g_installed = true;
  } else if (!filter && g_installed) {
    for (int i = 0; i < 4; ++i) sigaction(kFaults[i], &g_previous[i], nullptr);
    g_installed = false;
  }
  return previous;
}

void RtlCaptureContext(PCONTEXT context) {
  ucontext_t uc;
  getcontext(&uc);
  ContextFromHost(&uc, context);
}

_purecall_handler _set_purecall_handler(_purecall_handler handler) { return g_purecall.exchange(handler); }

_invalid_parameter_handler _set_invalid_parameter_handler(_invalid_parameter_handler handler) {
  return g_invalidParameter.exchange(handler);
}

unsigned int _set_abort_behavior(unsigned int flags, unsigned int mask) {
  unsigned previous = g_abortFlags.load();
  g_abortFlags.store((previous & ~mask) | (flags & mask));
  return previous;
}

// The C++ run time calls this for a pure virtual call; as on Windows it goes to the pure-call
// handler, and without one the program aborts.
extern "C" void __cxa_pure_virtual() {
  if (_purecall_handler handler = g_purecall.load()) handler();
  std::abort();
}
