// The process's COM exe module: registration runs, and the interactive run with the class
// object of the installer published between the first page and the end of the GUI loop.
#pragma once

#include <winsim/windows.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace VeldInstaller {

class CVeldInstallerComModule {
 public:
  static CVeldInstallerComModule& Instance();

  // Rewrites the application id's permissions, keeps the instance handle and, unless this is
  // a registration run, hands it to the view holder.
  void PrepareModule(HINSTANCE instance);
  void SetRegistrationFlag(bool registration) { registration_ = registration; }
  bool IsRegistration() const { return registration_; }

  // Registration tokens of the process command line, else the interactive run; its HRESULT.
  HRESULT WinMain();

  HRESULT PreMessageLoop();
  void RunMessageLoop();
  HRESULT PostMessageLoop();

  // The server process's lock count; at zero the monitor ends the GUI loop.
  LONG Lock();
  LONG Unlock();

  HRESULT RegisterServer(bool perUser);
  HRESULT UnregisterServer(bool perUser);
  // Runs the application-id script for registration or removal.
  HRESULT UpdateRegistryAppId(bool doRegister, bool perUser);

  ~CVeldInstallerComModule();

 private:
  CVeldInstallerComModule();
  HRESULT RegisterClassObjects();
  HRESULT RevokeClassObjects();
  bool StartMonitor();
  void MonitorShutdown(HANDLE event);
  void SignalShutdown();

  HINSTANCE instance_ = nullptr;
  bool registration_ = false;
  DWORD mainThreadId_ = 0;
  bool delayedShutdown_ = true;
  std::atomic<bool> activity_{false};
  // Set and cleared under eventLock_, which Unlock's signal takes too.
  std::mutex eventLock_;
  HANDLE shutdownEvent_ = nullptr;
  // Set by the monitor as it ends, so that its end can be waited for a bounded time.
  HANDLE monitorEnded_ = nullptr;
  std::thread monitor_;
  std::vector<DWORD> cookies_;
};

// The application id's launch and access permissions, written under HKLM on every start.
DWORD RegisterAppIdSecurity();

}  // namespace VeldInstaller
