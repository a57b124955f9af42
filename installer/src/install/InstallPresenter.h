// The object behind one installation run: the modules' downloaders and Windows Installer
// runs, the masks of the modules in progress and failed, and the install thread. A presenter
// without a view serves the quiet road, which downloads and installs on the caller's thread.
#pragma once

#include "FileVersion.h"
#include "InstallerExitCode.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

class Downloader;

namespace VeldInstaller {

class MsiInstaller;

class InstallPresenter {
 public:
  InstallPresenter();
  ~InstallPresenter();
  InstallPresenter(const InstallPresenter&) = delete;
  InstallPresenter& operator=(const InstallPresenter&) = delete;

  // One downloader and one Windows Installer run per module bit, with their progress.
  void PrepareModuleDownloaders();
  // Brings the module's package onto the disk and installs it: on the install thread when
  // installAfterDownload, else on this thread (the result is then the installation's).
  InstallerExitCode DownloadModuleByIdAndInstall(uint32_t module, bool installAfterDownload);
  InstallerExitCode InstallModule(uint32_t module, std::wstring packagePath);
  // True when the package was copied to packagePath from the "/localmsipath" folder.
  bool CopyLocalMSI(const std::wstring& packagePath);
  // Stops the transfers and installations of the run.
  void StopAll();

  uint32_t GetFailedModules() const { return m_FailedModules.load(); }
  bool IsMainInstalled() const { return m_MainInstalled.load(); }

  static void RegisterApplication(const std::wstring& packagePath, Config::FileVersion& version);
  static void SaveAppConfigAndAddTask();

 private:
  void CompareWithCachedPackage(std::wstring& packagePath, const std::shared_ptr<Downloader>& downloader,
                                const std::string& url, const std::wstring& prospective, const std::wstring& name);
  InstallerExitCode DownloadFailed(uint32_t module, const std::wstring& name, InstallerExitCode result);

  std::atomic<bool> m_Stopped{false};
  std::atomic<bool> m_IsRetry{false};
  std::atomic<bool> m_MainInstalled{false};
  std::atomic<int32_t> m_ActiveWorkers{0};
  std::atomic<uint32_t> m_FailedModules{0};
  std::atomic<uint32_t> m_ModulesInProgress{0};
  std::map<uint32_t, std::shared_ptr<Downloader>> m_Downloaders;
  std::map<uint32_t, std::shared_ptr<MsiInstaller>> m_MsiInstallers;
  std::thread m_InstallThrd;
};

}  // namespace VeldInstaller
