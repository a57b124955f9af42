// The crash handler: a crash of any thread writes the crash dump, records the crash in the
// event log, offers the error report and ends the process with exit code 1.
#pragma once

#include <winsim/crash.h>
#include <winsim/windows.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace VeldInstaller {

// The handlers it replaced, put back when it is released, and the thread that shows the offer
// and sends the report, so that none of that runs on a thread stopped in a fault.
class CrashHandler {
 public:
  // What the reporter is told: nothing yet, a crash to record and offer, or the end of the run.
  enum class Request { None, Crash, Stop };

  LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;
  _purecall_handler previousPureCall = nullptr;
  std::new_handler previousNewHandler = nullptr;
  _invalid_parameter_handler previousInvalidParameter = nullptr;
  unsigned int previousAbortBehavior = 0;
  void (*previousAbortSignal)(int) = nullptr;
  std::terminate_handler previousTerminate = nullptr;

  // The reporter waits on these and nothing of the system until it is told: it starts during
  // static initialisation, before the system layer's own globals may be ready.
  std::thread reporter;
  std::mutex mutex;
  std::condition_variable changed;
  Request request = Request::None;
  bool reported = false;      // set by the reporter when the offer is over
  std::atomic<int> stage{0};  // ReporterStage, watched by the crashing thread
  // The crash the reporter is asked to dump, set with the request.
  DWORD crashedThread = 0;
  EXCEPTION_POINTERS* crashPointers = nullptr;
};

// Installs the hooks on the calling thread's process (once).
void SetThreadCrashHandlers();
// Puts every saved handler back and deletes the record.
void ReleaseCrashHandler();
// SetThreadCrashHandlers with ReleaseCrashHandler on the run time's exit list: what the static
// initialiser of a program calls. Returns true.
bool ArmCrashHandler();

// Whether a crash offers the report (true until told otherwise); a run without anyone to answer
// ends with the dump and the records alone.
void SetCrashOfferShown(bool shown);

[[noreturn]] void HandleCrash(EXCEPTION_POINTERS* pointers);
// The dump of the calling thread's crash, or of another thread's that waits meanwhile.
void WriteMinidump(HANDLE file, EXCEPTION_POINTERS* pointers);
void WriteMinidump(HANDLE file, DWORD threadId, EXCEPTION_POINTERS* pointers);

}  // namespace VeldInstaller
