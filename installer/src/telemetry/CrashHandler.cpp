#include "CrashHandler.h"

#include "BugReport.h"
#include "CrashDumpFile.h"
#include "CriticalErrorPopup.h"

#include <Log.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace VeldInstaller {

namespace {

const wchar_t kDisplayName[] = L"Tarn PDF Desktop 14";
const wchar_t kApplicationTitle[] = L"Tarn PDF Desktop 14 Installer";

std::atomic<CrashHandler*> g_handler{nullptr};
std::atomic<DWORD> g_handlingThread{0};
std::atomic<DWORD> g_reporterThread{0};

std::atomic<bool> g_offerShown{true};

enum ReporterStage { Waiting = 0, Recording = 1, OfferOpen = 2, Sending = 3, BoxOpen = 4 };

// The message box waits this long for an answer and then counts as No. A person at the screen
// reads its three lines and answers well within it; a run that nobody watches (the update task,
// a quiet deployment, the COM server, a session without the user's desktop) still ends, giving
// back its mutexes and files, within what a deployment tool or the next run waits.
constexpr DWORD kOfferBoxTimeoutMs = 2 * 60 * 1000;
std::atomic<DWORD> g_offerBoxTimeoutMs{kOfferBoxTimeoutMs};

// The environment may ask for a shorter wait (tests do), never for a longer one.
DWORD OfferBoxTimeout() {
  wchar_t value[16] = {};
  const DWORD length = GetEnvironmentVariableW(L"TARN_CRASH_OFFER_SECONDS", value, 16);
  if (length == 0 || length >= 16) return kOfferBoxTimeoutMs;
  wchar_t* end = nullptr;
  const unsigned long seconds = std::wcstoul(value, &end, 10);
  if (end == value || *end != L'\0' || seconds == 0 || seconds >= kOfferBoxTimeoutMs / 1000) return kOfferBoxTimeoutMs;
  return static_cast<DWORD>(seconds * 1000);
}

// How long the crashing thread lets the reporter be silent in a stage before it ends the process
// anyway: the reporter may be stuck on a lock that the crash left held (the form is made within
// the recording stage for that reason). While the form is open the person decides, for a while;
// the box closes by itself; the report itself is bounded by its transports' time-outs.
DWORD StageLimit(int stage) {
  switch (stage) {
    case OfferOpen: return 30 * 60 * 1000;
    case BoxOpen: return g_offerBoxTimeoutMs + 30000;
    case Sending: return 180000;
    default: return 15000;
  }
}

// Exception pointers of a hook that has none: the hook's caller as the context, code 0. Kept per
// thread and not on the heap, which the crash may have damaged.
EXCEPTION_POINTERS* MakeExceptionPointers(void* returnAddress, void* frame) {
  static thread_local CONTEXT context;
  static thread_local EXCEPTION_RECORD record;
  static thread_local EXCEPTION_POINTERS pointers;
  RtlCaptureContext(&context);
  void** frameWords = static_cast<void**>(frame);
  context.ContextFlags = CONTEXT_CONTROL;
  context.Rip = reinterpret_cast<DWORD64>(returnAddress);
  context.Rsp = reinterpret_cast<DWORD64>(frameWords + 1);  // where the return address lies
  context.Rbp = reinterpret_cast<DWORD64>(frameWords[0]);   // the caller's frame
  record = EXCEPTION_RECORD{};
  record.ExceptionCode = 0;
  record.ExceptionAddress = returnAddress;
  pointers.ExceptionRecord = &record;
  pointers.ContextRecord = &context;
  return &pointers;
}

#define CRASH_HERE() HandleCrash(MakeExceptionPointers(__builtin_return_address(0), __builtin_frame_address(0)))

LONG CrashFilter(EXCEPTION_POINTERS* pointers) {
  HandleCrash(pointers);
  return EXCEPTION_EXECUTE_HANDLER;
}
__attribute__((noinline)) void PureCallEntry() { CRASH_HERE(); }
__attribute__((noinline)) void NewEntry() { CRASH_HERE(); }
__attribute__((noinline)) void TerminateEntry() { CRASH_HERE(); }
__attribute__((noinline)) void SignalEntry(int) { CRASH_HERE(); }
__attribute__((noinline)) void InvalidParameterEntry(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int,
                                                     uintptr_t) {
  CRASH_HERE();
}

void WriteEventLogRecords() {
  const struct {
    const wchar_t* source;
    WORD type;
  } records[] = {{L"Application Error", EVENTLOG_ERROR_TYPE}, {L"Windows Error Reporting", EVENTLOG_INFORMATION_TYPE}};
  for (const auto& r : records) {
    HANDLE source = RegisterEventSourceW(nullptr, r.source);
    if (!source) continue;
    LPCWSTR strings[] = {kApplicationTitle};
    ReportEventW(source, r.type, 1, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
  }
}

// The crash report form when the run's main window is up, else the message box.
void OfferReport(CrashHandler* handler) {
  if (!g_offerShown) {
    CleanupCrashDumpIfNeed();
    return;
  }
  if (CanShowCriticalErrorPopup()) {
    // The form's presenter sends or drops the report and removes the dump by the log level.
    ShowCriticalErrorPopup([handler] {
      if (handler) handler->stage = OfferOpen;
    });
    return;
  }
  const std::wstring text = std::wstring(kDisplayName) +
                            L" Installer has encountered a problem. We are sorry for the inconvenience.\n"
                            L"We have created an error report that you can send to us. We will treat this report "
                            L"as confidential and anonymous.";
  // Nobody may be there to answer: the box closes as No when its time is up.
  const DWORD timeout = OfferBoxTimeout();
  g_offerBoxTimeoutMs = timeout;
  if (handler) handler->stage = BoxOpen;
  if (MessageBoxTimeoutW(nullptr, text.c_str(), kApplicationTitle, MB_YESNO | MB_ICONERROR, 0, timeout) == IDYES) {
    if (handler) handler->stage = Sending;
    _SendReport(L"BugReportSimpleUI");
  }
  CleanupCrashDumpIfNeed();
}

// The dump, created new at its name: whatever lies there (an earlier dump, or a link someone put
// there) is removed first and never written through.
void WriteCrashDump(DWORD threadId, EXCEPTION_POINTERS* pointers) {
  const std::wstring path = GetCrashDumpPath();
  DeleteFileW(path.c_str());
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  WriteMinidump(file, threadId, pointers);
  CloseHandle(file);
}

void RecordAndOffer(CrashHandler* handler, DWORD threadId, EXCEPTION_POINTERS* pointers) {
  if (handler) handler->stage = Recording;
  WriteCrashDump(threadId, pointers);
  WriteEventLogRecords();
  OfferReport(handler);
}

void ReporterLoop(CrashHandler* handler) {
  using Request = CrashHandler::Request;
  {
    std::unique_lock<std::mutex> lock(handler->mutex);
    handler->changed.wait(lock, [handler] { return handler->request != Request::None; });
    // The run ended without a crash: nothing to record or offer.
    if (handler->request == Request::Stop) return;
  }
  g_reporterThread = GetCurrentThreadId();
  try {
    RecordAndOffer(handler, handler->crashedThread, handler->crashPointers);
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> lock(handler->mutex);
    handler->reported = true;
    handler->changed.notify_all();
  }
  // The process ends from here, where the heap may be used: the crashed thread may hold its lock.
  TerminateProcess(GetCurrentProcess(), 1);
}

// The dump, the records and the offer on the reporter, while this thread waits without touching
// the heap (the fault may have come inside the allocator, with its lock held); inline when there
// is no reporter to ask.
// True when the reporter took the crash (and ends the process), false when it was done here.
bool RecordAndOfferElsewhere(EXCEPTION_POINTERS* pointers) {
  using Request = CrashHandler::Request;
  const DWORD self = GetCurrentThreadId();
  CrashHandler* handler = g_handler.load();
  if (!handler || !handler->reporter.joinable() || g_reporterThread == self) {
    RecordAndOffer(nullptr, self, pointers);
    return false;
  }
  std::unique_lock<std::mutex> lock(handler->mutex);
  if (handler->request != Request::None) {
    // The reporter was stopped (the handler is being released): offer here.
    lock.unlock();
    RecordAndOffer(nullptr, self, pointers);
    return false;
  }
  handler->crashedThread = self;
  handler->crashPointers = pointers;
  handler->request = Request::Crash;
  handler->changed.notify_all();
  using Clock = std::chrono::steady_clock;
  int seen = -1;
  Clock::time_point since = Clock::now();
  while (!handler->changed.wait_for(lock, std::chrono::milliseconds(250), [handler] { return handler->reported; })) {
    const int stage = handler->stage;
    if (stage != seen) {
      seen = stage;
      since = Clock::now();
      continue;
    }
    const DWORD limit = StageLimit(stage);
    if (limit != INFINITE && Clock::now() - since > std::chrono::milliseconds(limit)) return true;
  }
  return true;
}

}  // namespace

void WriteMinidump(HANDLE file, EXCEPTION_POINTERS* pointers) { WriteMinidump(file, GetCurrentThreadId(), pointers); }

void WriteMinidump(HANDLE file, DWORD threadId, EXCEPTION_POINTERS* pointers) {
  if (!pointers) {
    OutputDebugStringW(L"raising exception\r\n");
    WriteMinidump(file, GetCurrentThreadId(),
                  MakeExceptionPointers(__builtin_return_address(0), __builtin_frame_address(0)));
    return;
  }
  OutputDebugStringW(L"writing minidump\r\n");
  MINIDUMP_EXCEPTION_INFORMATION info{threadId, pointers, FALSE};
  // The stacks only: the report is uploaded, and the heap holds the run's keys, tokens and
  // proxy credentials.
  MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &info, nullptr, nullptr);
}

void HandleCrash(EXCEPTION_POINTERS* pointers) {
  const DWORD self = GetCurrentThreadId();
  DWORD first = 0;
  if (!g_handlingThread.compare_exchange_strong(first, self)) {
    // A crash while one is handled: on the same thread or the reporter it ends the process now;
    // another thread waits for the end that the first crash brings.
    if (first == self || g_reporterThread == self) TerminateProcess(GetCurrentProcess(), 1);
    for (;;) Sleep(INFINITE);
  }
  bool elsewhere = false;
  try {
    elsewhere = RecordAndOfferElsewhere(pointers);
  } catch (...) {
  }
  if (elsewhere) {
    // The reporter is ending the process; should it be stuck, this thread ends it without
    // touching the heap.
    Sleep(5000);
    std::_Exit(1);
  }
  TerminateProcess(GetCurrentProcess(), 1);
  std::_Exit(1);
}

void SetThreadCrashHandlers() {
  if (g_handler.load()) return;
  auto* handler = new CrashHandler;
  handler->previousFilter = SetUnhandledExceptionFilter(&CrashFilter);
  handler->previousPureCall = _set_purecall_handler(&PureCallEntry);
  handler->previousNewHandler = std::set_new_handler(&NewEntry);
  handler->previousInvalidParameter = _set_invalid_parameter_handler(&InvalidParameterEntry);
  handler->previousAbortBehavior = _set_abort_behavior(_CALL_REPORTFAULT, _CALL_REPORTFAULT);
  // SIGINT and SIGTERM are a request to stop, not a crash; the faults (SIGSEGV, SIGILL, SIGFPE)
  // reach the filter above with their real registers, on every thread.
  handler->previousAbortSignal = std::signal(SIGABRT, &SignalEntry);
  handler->previousTerminate = std::set_terminate(&TerminateEntry);
  try {
    handler->reporter = std::thread(&ReporterLoop, handler);
  } catch (...) {
  }
  g_handler = handler;
}

void ReleaseCrashHandler() {
  using Request = CrashHandler::Request;
  CrashHandler* handler = g_handler.load();
  if (!handler) return;
  if (handler->reporter.joinable()) {
    bool crashing = false;
    {
      std::lock_guard<std::mutex> lock(handler->mutex);
      crashing = handler->request == Request::Crash;
      if (!crashing) {
        handler->request = Request::Stop;
        handler->changed.notify_all();
      }
    }
    if (crashing) {
      // A crash is being offered: it ends the process with 1, not this exit.
      const DWORD self = GetCurrentThreadId();
      if (g_handlingThread == self || g_reporterThread == self) return;
      for (;;) Sleep(INFINITE);
    }
    handler->reporter.join();
  }
  if (!g_handler.compare_exchange_strong(handler, nullptr)) return;
  std::set_terminate(handler->previousTerminate);
  SetUnhandledExceptionFilter(handler->previousFilter);
  _set_purecall_handler(handler->previousPureCall);
  std::set_new_handler(handler->previousNewHandler);
  _set_invalid_parameter_handler(handler->previousInvalidParameter);
  _set_abort_behavior(handler->previousAbortBehavior, _CALL_REPORTFAULT);
  std::signal(SIGABRT, handler->previousAbortSignal ? handler->previousAbortSignal : SIG_DFL);
  delete handler;
}

void SetCrashOfferShown(bool shown) { g_offerShown = shown; }

bool ArmCrashHandler() {
  SetThreadCrashHandlers();
  std::atexit(&ReleaseCrashHandler);
  return true;
}

}  // namespace VeldInstaller
