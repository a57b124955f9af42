// A service of ours for the service tests, declared in the machine's registry with ImagePath
//   service.exe [start-ms] [stop-ms] [hint-ms] [stuck|-] [linger-ms] [watch|dies]
// It reports start pending for start-ms, runs until asked to stop, then reports stop pending
// for stop-ms with its checkpoint advancing every 500 ms (standing still with "stuck"). After it
// reported stopped, its main function tidies up for linger-ms more, and the process waits for it.
// With "watch" its running main function ends the process with 77 if the program's globals are
// destroyed under it (the exit-time destructors ran while it still worked). With "dies" the
// process ends with 3 when it is asked to stop, without a word to the manager.
#include "winsim/entry.h"
#include "winsim/windows.h"
#include "winsim/winsvc.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

bool g_watch = false;
bool g_dies = false;
std::atomic<bool> g_stopFlag{false};
std::atomic<bool> g_globalsGone{false};
// Defined first, so destroyed last: the other globals' destructors have run by then, and the
// watching main function has time to see that.
struct LastGlobal {
  ~LastGlobal() {
    if (g_watch) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
} g_lastGlobal;

DWORD g_startMs = 0, g_stopMs = 0, g_hintMs = 2000;
bool g_stuck = false;
SERVICE_STATUS_HANDLE g_handle = 0;
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_stopAsked = false;
DWORD g_lingerMs = 0;
bool g_mainDone = false;
DWORD g_mainCode = 0;
struct GoneMark {
  ~GoneMark() { g_globalsGone = true; }
} g_goneMark;

void Report(DWORD state, DWORD checkpoint, DWORD hint) {
  SERVICE_STATUS s = {};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  s.dwCheckPoint = checkpoint;
  s.dwWaitHint = hint;
  SetServiceStatus(g_handle, &s);
}

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP && g_dies) ExitProcess(3);
  if (control == SERVICE_CONTROL_STOP) {
    // Windows' rule: report the pending state from the handler, do the work elsewhere.
    Report(SERVICE_STOP_PENDING, 1, g_hintMs);
    g_stopFlag = true;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stopAsked = true;
    g_cv.notify_all();
  }
  return NO_ERROR;
}

void Pending(DWORD state, DWORD ms) {
  DWORD checkpoint = 1;
  for (DWORD waited = 0; waited < ms; waited += 500) {
    Report(state, checkpoint, g_hintMs);
    Sleep(ms - waited < 500 ? ms - waited : 500);
    if (!g_stuck) ++checkpoint;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR* argv) {
  g_handle = RegisterServiceCtrlHandlerExW(argv[0], Handler, nullptr);
  if (!g_handle) return;
  Pending(SERVICE_START_PENDING, g_startMs);
  Report(SERVICE_RUNNING, 0, 0);
  while (g_watch && !g_stopFlag) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (g_globalsGone) ExitProcess(77);
  }
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_cv.wait(lock, [] { return g_stopAsked; });
  }
  Pending(SERVICE_STOP_PENDING, g_stopMs);
  Report(SERVICE_STOPPED, 0, 0);
  Sleep(g_lingerMs);
  // What the dispatcher handed over is still readable here.
  DWORD code = argv[0] && std::wstring(argv[0]) == L"TestService" ? 0 : 5;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_mainCode = code;
  g_mainDone = true;
  g_cv.notify_all();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1) g_startMs = static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10));
  if (argc > 2) g_stopMs = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
  if (argc > 3) g_hintMs = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
  g_stuck = argc > 4 && std::wstring(argv[4]) == L"stuck";
  if (argc > 5) g_lingerMs = static_cast<DWORD>(std::wcstoul(argv[5], nullptr, 10));
  g_watch = argc > 6 && std::wstring(argv[6]) == L"watch";
  g_dies = argc > 6 && std::wstring(argv[6]) == L"dies";
  wchar_t name[] = L"TestService";
  SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return static_cast<int>(GetLastError());
  if (!g_lingerMs) return 0;
  std::unique_lock<std::mutex> lock(g_mutex);
  g_cv.wait(lock, [] { return g_mainDone; });
  return static_cast<int>(g_mainCode);
}

WINSIM_WMAIN_ENTRY(64)
