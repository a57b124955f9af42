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
  LOG_RECORD(Log::Level::Debug, L"inst") << L"Try acquire " << kUpdateMutexName;
  HANDLE h = CreateMutexW(nullptr, TRUE, kUpdateMutexName);
  if (!h) {
    LOG_RECORD(Log::Level::Warning, L"inst") << L"Acquire " << kUpdateMutexName << L" failed, LastError:" << GetLastError();
    return false;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    LOG_RECORD(Log::Level::Warning, L"inst") << L"Acquire " << kUpdateMutexName << L" failed, ERROR_ALREADY_EXISTS";
    // Not ours: another process holds it.
    CloseHandle(h);
    return false;
  }
  g_updateMutex = h;
  LOG_RECORD(Log::Level::Debug, L"inst") << L"Acquired " << kUpdateMutexName;
  return true;
}

bool IsUpdateRun() {
  std::lock_guard<std::mutex> hold(g_lock);
  LOG_RECORD(Log::Level::Debug, L"inst") << L"check IsUpdateRun " << (g_updateMutex != nullptr ? 1 : 0);
  return g_updateMutex != nullptr;
}

void ReleaseUpdateMutex() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_updateMutex) {
    LOG_RECORD(Log::Level::Warning, L"inst") << kUpdateMutexName << L" already released";
    return;
  }
  // Closing the only handle ends the mutex; the next process makes it afresh.
  ReleaseMutex(g_updateMutex);
  CloseHandle(g_updateMutex);
  g_updateMutex = nullptr;
  LOG_RECORD(Log::Level::Debug, L"inst") << L"Released " << kUpdateMutexName;
}

}  // namespace VeldInstaller
