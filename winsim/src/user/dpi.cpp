// The process's DPI awareness. Nothing is scaled here; the state is kept for what asks for it.
#include "winsim/shellscalingapi.h"

#include "winsim/process.h"
#include "winsim/winerror.h"

#include <atomic>

namespace {
std::atomic<int> g_awareness{-1};  // -1: not set, the process is unaware
}  // namespace

HRESULT WINAPI SetProcessDpiAwareness(PROCESS_DPI_AWARENESS value) {
  if (value < PROCESS_DPI_UNAWARE || value > PROCESS_PER_MONITOR_DPI_AWARE) return E_INVALIDARG;
  int unset = -1;
  return g_awareness.compare_exchange_strong(unset, value) ? S_OK : E_ACCESSDENIED;
}

HRESULT WINAPI GetProcessDpiAwareness(HANDLE process, PROCESS_DPI_AWARENESS* value) {
  if (!value) return E_INVALIDARG;
  if (process && GetProcessId(process) != GetCurrentProcessId()) return E_INVALIDARG;
  int now = g_awareness.load();
  *value = static_cast<PROCESS_DPI_AWARENESS>(now < 0 ? PROCESS_DPI_UNAWARE : now);
  return S_OK;
}

BOOL WINAPI SetProcessDPIAware() {
  int unset = -1;
  g_awareness.compare_exchange_strong(unset, PROCESS_SYSTEM_DPI_AWARE);
  return TRUE;
}

BOOL WINAPI IsProcessDPIAware() { return g_awareness.load() > PROCESS_DPI_UNAWARE; }
