// The object behind every installation run: the run thread, one thread per module, the install
// thread and the progress checker; the modules' downloaders and Windows Installer runs with
// their progress; the masks of the modules in progress and failed. With a view it drives the
// install page; without one it serves the quiet road, which installs on the caller's thread.
#pragma once

#include "Balloon_t.h"
#include "ExtraMode.h"
#include "FileVersion.h"
#include "IInstallView.h"
#include "InstallerExitCode.h"
#include "PresenterThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class Downloader;

namespace VeldInstaller {

class DownloadProgress;
class InstallProgress;
class MsiInstaller;

class InstallPresenter {
 public:
  InstallPresenter();
  // Stops the run and waits for every thread it started: none outlives the presenter.
  virtual ~InstallPresenter();
  InstallPresenter(const InstallPresenter&) = delete;
  InstallPresenter& operator=(const InstallPresenter&) = delete;

  // The install page registers itself here; the previous view is returned.
  IInstallView* SetView(IInstallView* view) { return m_View.exchange(view); }
  IInstallView* GetView() const { return m_View.load(); }

  // Starts a run on the run thread; false when the previous run thread is still running.
  bool DownloadInstall();
  // Waits for the previous run thread, then runs the failed run again.
  void RetryDownloadInstall();
  // Stops every download, installation and thread of the run (at most 5 s for each thread).
  void StopAll();
  // After the main module: the other modules go on in the background.
  void GotoSilentMode();

  // One downloader and one Windows Installer run per module bit, with new progress objects.
  void PrepareModuleDownloaders();
  void DownloadInstallThrd();
  void RetryDownloadInstallThrd();
  // Removes, one after another, the installed modules that the run does not want.
  void UninstallModules();
  // Works out the modules to fetch and fetches them, or ends a run that has nothing to do.
  void CheckInstalledModules();

  static void RegisterApplication(const std::wstring& packagePath, Config::FileVersion& version);
  static void SaveAppConfigAndAddTask();
  // Applies the feature selection to the installed main module, then watches the run.
  void StartModifyFeatures(std::wstring moduleName);
  void ModifyFeaturesOfMainModule();
  // Modules asked for during a run: they start once the run's main module is installed.
  void DownloadModulesWithMainWait(uint32_t modules);

  // The main module first, download and installation, then edit, ocr and ocr-tess.
  void DownloadAndInstallModules(uint32_t modules);

  // Ticks until no module work runs, then shows the outcome of the run.
  void ThreadChecker(bool);
  void SetInstalledState(uint32_t module, bool notify);
  void UninstallThrd(std::wstring moduleName);

  // Brings the module's package onto the disk and installs it: on the install thread when
  // installAfterDownload, else on this thread (the result is then the installation's).
  virtual InstallerExitCode DownloadModuleByIdAndInstall(uint32_t module, bool installAfterDownload);
  virtual InstallerExitCode InstallModule(uint32_t module, std::wstring packagePath);
  // True when the package was copied to packagePath from the "/localmsipath" folder.
  bool CopyLocalMSI(const std::wstring& packagePath);
  // Pauses or resumes the Windows Installer run in progress (the page pauses the downloaders).
  void PauseActive(bool pause);
  // The modules' downloaders, for the page's pause of the transfers.
  std::map<uint32_t, std::shared_ptr<Downloader>> GetDownloaders() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Downloaders;
  }
  // The number of modules that failed in this run.
  uint32_t CountRequestedModules() const;
  // A retry starts without failures, so that its balloon opens in the progress state.
  void ClearRequestedModules() { m_FailedModules.store(0); }

  uint32_t GetFailedModules() const { return m_FailedModules.load(); }
  uint32_t GetModulesInProgress() const { return m_ModulesInProgress.load(); }
  bool IsMainInstalled() const { return m_MainInstalled.load(); }
  bool IsStopped() const { return m_Stopped.load(); }
  int32_t GetActiveWorkers() const { return m_ActiveWorkers.load(); }

  // What ends a run, once no module work runs any more: the facts the checker reads and what
  // it does about them.
  struct RunFacts {
    bool updateRun = false;  // update or modules for the installed product, not a first installation
    Options::ExtraMode_t extraMode = Options::ExtraMode_t::None;
    bool mainInstalled = false;
    uint32_t failedModules = 0;
    uint32_t moduleErrorTexts = 0;
    uint32_t showFlags = 0;
    uint32_t appFlags = 0;
    uint32_t modulesToInstall = 0;
    bool hasView = false;
  };
  enum class RunBalloon { None, Progress, Completed };
  struct RunEnd {
    bool end = false;                // the checker ends
    bool defaultSettings = false;    // shortcuts, the application's start, the post-install page
    bool recreateShortcuts = false;  // the shortcuts recorded by the installation
    RunBalloon balloon = RunBalloon::None;
    bool closeView = false;
    bool mainFailed = false;         // the main module counts as failed
  };
  static RunEnd DecideRunEnd(const RunFacts& facts);

 protected:
  // Services of other parts of the installer that the run calls.
  virtual void ApplyFeatureStates();
  // 1 when the user cancelled the closing of the running application.
  virtual int StopUserApps();
  virtual void UninstallModuleByName(const std::wstring& moduleName);
  // Joins the previous installation and starts the module's on the install thread.
  void StartInstallThread(uint32_t module, const std::wstring& packagePath);
  // Wakes the threads that wait for the run's state to change (the checker, the main wait).
  void NotifyStateChanged();
  // Stops the run and waits for every thread it started; a derived presenter whose threads
  // call its own members does this in its destructor.
  void StopAndWaitAll();

  std::atomic<IInstallView*> m_View{nullptr};
  std::atomic<bool> m_Stopped{false};
  std::atomic<uint32_t> m_ModulesInProgress{0};
  std::atomic<int32_t> m_ActiveWorkers{0};
  std::atomic<uint32_t> m_FailedModules{0};
  std::atomic<bool> m_MainInstalled{false};
  std::atomic<bool> m_IsRetry{false};
  std::atomic<int32_t> m_RunFailure{Success};

 private:
  using Thread = std::shared_ptr<PresenterThread>;

  // Counts a worker or an installation for as long as it runs, whatever the way out.
  class ActiveCount;

  Thread StartThread(std::function<void()> body);
  Thread Get(const Thread& member) const;
  void Set(Thread& member, Thread thread);
  std::shared_ptr<Downloader> GetDownloader(uint32_t module) const;
  std::shared_ptr<MsiInstaller> GetMsiInstaller(uint32_t module) const;
  // Waits for the thread at most 5 s, then asks it to end.
  void WaitOrInterrupt(const Thread& thread, const char* name);
  // Waits until the state changes or the limit passes.
  void WaitForStateChange(std::chrono::milliseconds limit);
  void ShowBalloon(Balloon_t kind);
  void CompareWithCachedPackage(std::wstring& packagePath, const std::shared_ptr<Downloader>& downloader,
                                const std::string& url, const std::wstring& prospective, const std::wstring& name);
  InstallerExitCode DownloadFailed(uint32_t module, const std::wstring& name, InstallerExitCode result);
  // The run's first failure is what the process ends with when the run ends failed.
  void NoteFailure(InstallerExitCode result);
  void InstallThreadBody(uint32_t module, std::wstring packagePath);

  // The maps and thread members; the threads are waited for outside it.
  mutable std::mutex m_Lock;
  Thread m_DownloadInstallThrd;
  Thread m_CheckerThrd;
  std::map<uint32_t, std::shared_ptr<Downloader>> m_Downloaders;
  std::shared_ptr<DownloadProgress> m_DownloadProgress;
  std::map<std::wstring, Thread> m_DownloadThrds;
  std::map<uint32_t, std::shared_ptr<MsiInstaller>> m_MsiInstallers;
  std::shared_ptr<InstallProgress> m_InstallProgress;
  Thread m_InstallThrd;
  Thread m_UninstallThrd;
  Thread m_ModifyFeaturesThrd;
  // Every thread started and not yet seen ended, replaced ones and main-wait workers included.
  std::list<Thread> m_Started;

  std::mutex m_StateLock;
  std::condition_variable m_StateChanged;
  uint64_t m_StateVersion = 0;
};

}  // namespace VeldInstaller
