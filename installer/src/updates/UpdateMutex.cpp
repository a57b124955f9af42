// The update mutex: it tells other installer processes, and this one, that an update or an
// installation runs here.
#include "IUpdater.h"

#include "Log.h"

#include <winsim/windows.h>

#include <mutex>

namespace VeldInstaller {

namespace {
std::mutex g_lock;
HANDLE g_updateMutex = nullptr;
const wchar_t kUpdateMutexName[] = L"TarnPDFDesktop14 Installer Update Mutex";
}  // namespace

bool TryRunUpdate() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_updateMutex) {
    LOG_RECORD(Log::Level::Debug, L"inst") << kUpdateMutexName << L" already acquired ...";
    return true;
  }
  HANDLE h = CreateMutexW(nullptr, TRUE, kUpdateMutexName);
  if (!h) return false;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return false;
  }
  g_updateMutex = h;
  return true;
}

bool IsUpdateRun() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_updateMutex != nullptr;
}

void ReleaseUpdateMutex() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_updateMutex) return;
  ReleaseMutex(g_updateMutex);
  CloseHandle(g_updateMutex);
  g_updateMutex = nullptr;
}

}  // namespace VeldInstaller
