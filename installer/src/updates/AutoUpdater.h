// Brings the installed modules of the product up to the one newer version of the run, in the
// background: finds the out-of-date modules, fetches their packages (cached ones when they are
// of that version), installs the main module first and the others after it, and reports the
// outcome through the tray balloon, the log, the options' error list and analytics. All of it
// runs on one work thread; the GUI thread starts, pauses, resumes and stops it.
#pragma once

#include "Action.h"
#include "FileVersion.h"

#include <boost/thread/thread.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <string>

class Downloader;

namespace VeldInstaller {

class MsiInstaller;

// The progress record that the tray balloon shows.
using ModeProgress = Action;

class AutoUpdater {
 public:
  AutoUpdater();
  virtual ~AutoUpdater();
  AutoUpdater(const AutoUpdater&) = delete;
  AutoUpdater& operator=(const AutoUpdater&) = delete;

  // GUI thread.
  void DoWork();
  void Resume(bool checkApplications);
  void PauseActive(bool pause);
  void Stop();

  // How the last run ended (read once it has ended).
  bool IsFailed() const { return m_Failed.load(); }
  bool IsWaiting() const { return m_Waiting.load(); }
  bool IsWorking() const { return m_Working.load(); }

  // The steps of the work thread.
  void DoWorkThrd();
  int DownloadModules(uint32_t mask);
  void FindCachedPackages(uint32_t mask);
  int DownloadModuleById(int moduleBit, Action::ActionID_t action);
  int Install();
  int InstallModule(int moduleBit, const std::wstring& packagePath);
  void ShowCloseApplications();

  void OnDownloadProgress(unsigned percent, double done, double total, Action::ActionID_t action);
  void OnInstallProgress(int percent, Action::ActionID_t action);
  static void ShowProgress(ModeProgress& record);
  void SetInstalledState(const std::wstring& moduleName);

  std::map<int, std::wstring> GetPackageMap() const;
  Config::FileVersion GetProspectiveVersion() const;
  void SetProspectiveVersion(const Config::FileVersion& version);
  void SetCheckApplications(bool check) { m_CheckApplications.store(check); }

 private:
  std::shared_ptr<Downloader> CurrentDownloader() const;
  std::shared_ptr<MsiInstaller> CurrentInstaller() const;
  void SetCurrentDownloader(std::shared_ptr<Downloader> downloader);
  void SetCurrentInstaller(std::shared_ptr<MsiInstaller> installer);
  void SetPackage(int moduleBit, const std::wstring& path);
  void ErasePackage(int moduleBit);

  boost::thread m_WorkThread;
  // Replaced by the work thread, read by the GUI thread: always through atomic_load/store.
  std::shared_ptr<Downloader> m_CurrentDownloader;
  std::shared_ptr<MsiInstaller> m_CurrentInstaller;
  std::atomic<bool> m_Stop{false};
  std::atomic<bool> m_Failed{false};
  std::atomic<bool> m_Waiting{false};
  std::atomic<bool> m_CheckApplications{true};
  std::atomic<bool> m_Working{false};
  // The installer was cancelled by Stop: its false answer is a cancel, not a failure.
  std::atomic<bool> m_InstallCancelled{false};
  mutable boost::mutex m_DataLock;  // the version and the package map
  Config::FileVersion m_ProspectiveVersion;
  std::map<int, std::wstring> m_Packages;
};

}  // namespace VeldInstaller
