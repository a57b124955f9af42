// The composition root of the user interface, as far as the process entry, the COM module and
// the COM server reach it. The pages and the main window come with the interactive shell; until
// then the holder keeps its life cycle (instance handle, context, init, release) and the roads
// it is asked to take are logged.
#pragma once

#include "IMainFarme.h"

#include <winsim/base.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace VeldInstaller {

class AutoUpdater;

class ViewHolderImpl {
 public:
  static ViewHolderImpl& Instance();
  ~ViewHolderImpl();

  void HInstance(HINSTANCE instance) { instance_ = instance; }
  HINSTANCE HInstance() const { return instance_; }
  // The view context without a main window (the start-up error box).
  void InitContext();
  // Builds the context, shows the first page; the COM class is published after it returns.
  void Init();
  // Destroys the views once Init has completed; a second call does nothing.
  void Release();
  bool IsInitialized() const { return initialized_.load(); }
  // Workers may reach the holder until it is released.
  bool IsAlive() const { return !released_.load(); }

  std::shared_ptr<IMainFarme> GetMainFrame() const;
  // Sets the main window (the interactive shell, tests).
  void SetMainFrame(std::shared_ptr<IMainFarme> frame);

  // The requests of the installed application, on the GUI thread.
  void Update(int mode);
  // The automatic update of the out-of-date modules, one per process.
  void AutoUpdate(int mode);
  std::shared_ptr<AutoUpdater> GetAutoUpdater() const { return std::atomic_load(&autoUpdater_); }
  // The close-applications page and the balloon's retry: the automatic update goes on.
  void MoveToTray(bool checkApplications);
  void HideTrayIcon();
  void DisableMainFrameClose();
  // The page in the main window (the pages come with the interactive shell).
  void ShowView(const std::string& page, bool checkRunning);
  std::string GetCurrentPage() const;
  // Looks for running applications of the product in the background.
  void StartBackgroundCheck();
  // Waits for that look and tells whether it found some.
  bool WaitForBackgroundCheck();
  void InstallModule(const std::wstring& name);
  void InstallModules(const std::string& list);

  // The run updates the installed product or adds modules to it (not a first installation).
  bool IsUpdateRun() const { return updateRun_.load(); }
  void SetUpdateRun(bool updateRun) { updateRun_.store(updateRun); }
  // The self-update chain's roads of the first page: the temporary copy ("/update=start")
  // continues the update, the new installer of an installer update adds the task again.
  // True when one of them ran and the window is to close.
  bool ContinueSelfUpdate();
  // The temporary copy's download, check and start of the new installer, without a page.
  void UpdateInstallerWithoutUI();
  // What the run ends with when its message loop ends normally (an InstallerExitCode).
  int RunResult() const { return runResult_.load(); }
  void SetRunResult(int result) { runResult_.store(result); }

  // The user-interface language ("en", "de", ...).
  std::wstring GetLanguage() const;

 private:
  HINSTANCE instance_ = nullptr;
  std::atomic<bool> contextReady_{false};
  std::atomic<bool> initialized_{false};
  std::atomic<bool> released_{false};
  std::atomic<bool> updateRun_{false};
  std::atomic<int> runResult_{0};
  std::shared_ptr<IMainFarme> mainFrame_;
  std::shared_ptr<AutoUpdater> autoUpdater_;
  mutable std::mutex pageLock_;
  std::string currentPage_;
  std::mutex checkLock_;
  std::thread backgroundCheck_;
  std::atomic<bool> appsRunning_{false};
};

}  // namespace VeldInstaller
