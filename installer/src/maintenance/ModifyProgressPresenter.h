// The modification of an installed product to the selection of the custom setup page, behind
// "modifing.htm": for main, edit, ocr and ocr-tess in turn the worker removes, updates, adds
// or keeps the module, and changes the main module's features; it ends on the completed page
// or on the tray balloon.
#pragma once

#include "Balloon_t.h"
#include "IModifyProgressView.h"
#include "InstallerExitCode.h"
#include "MaintenanceWorker.h"
#include "WindowPresenter.h"
#include "MsiInstaller.h"
#include "MsiexecOperations.h"
#include "Log.h"
#include "PropertyMaps.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class Downloader;

namespace VeldInstaller {

// The options' properties of the module's installation, with the recorded install folder
// when the installation's key holds an empty one.
PropertyMap BuildModifyMsiProperties(const std::wstring& moduleName, const std::wstring& packagePath);

// A wide text as UTF-8 inside a narrow log record.
struct Utf8Text {
  explicit Utf8Text(const std::wstring& text);
  std::string utf8;
};
Log::detail::RecordStream& WriteUtf8ToLogStream(Log::detail::RecordStream& stream, const Utf8Text& text);

class ModifyProgressPresenter : public WindowPresenter<IModifyProgressView> {
 public:
  ModifyProgressPresenter();
  // Waits for the worker: its body uses this presenter.
  ~ModifyProgressPresenter() override;
  ModifyProgressPresenter(const ModifyProgressPresenter&) = delete;
  ModifyProgressPresenter& operator=(const ModifyProgressPresenter&) = delete;

  // False when the installer's own signature is not valid or a run is under way.
  bool Start();
  // Cancels the download and the Windows Installer action, sets the cancel flag, waits at
  // most 3 s for the worker and then asks it to stop.
  void Stop();
  bool IsRunning() const { return worker_.IsRunning(); }
  void Wait() { worker_.Join(); }
  InstallerExitCode GetResult() const { return result_.load(); }

  void ModifyThread();
  InstallerExitCode DownloadAndInstall(uint32_t bit, const std::wstring& removalProperties,
                                       const std::wstring& downloadText, const std::wstring& installText);
  // Brings the module's package onto the disk and checks its signature; `record` keeps its
  // path as the module's package (only for a module that stays as installed).
  virtual InstallerExitCode Download(uint32_t bit, std::wstring& packagePath, const std::wstring& statusText,
                                     bool record = true);
  virtual InstallerExitCode InstallModule(uint32_t bit, const std::wstring& packagePath,
                                          const std::wstring& removalProperties, const std::wstring& statusText);

 protected:
  virtual bool CheckInstallerSignature();
  virtual void PrepareModify();
  virtual uint32_t GetInstalledModulesAtStart();
  virtual uint32_t GetModulesToInstall();
  virtual uint32_t GetOutOfDateModules();
  virtual ModuleUninstallResult RemoveModuleProducts(uint32_t bit);
  // True while a product of the module is still installed.
  virtual bool IsModuleInstalled(uint32_t bit);
  virtual std::wstring GetCachedPackage(const std::wstring& name);
  virtual void ApplyFeatures();
  virtual void RecreateShortcuts();
  virtual void SaveAppConfig();
  virtual void SaveAppConfigOnUpdate();
  virtual void StopCreator();
  virtual void UpdateEstimatedSize();
  virtual void ShowBalloon(Balloon_t kind);
  // Windows Installer's part of a module's installation; throws its errors.
  virtual void InstallPackage(const std::wstring& packagePath, const PropertyMap& properties, bool restartManager);
  virtual void RemoveInstalledProduct(uint32_t bit, const std::wstring& removalProperties);
  virtual bool IsPackageTrusted(const std::wstring& packagePath);
  // Makes the installation in progress, and any later one of this run, end as cancelled.
  virtual void CancelInstallation();

  std::atomic<bool> m_Cancel{false};

 private:
  InstallerExitCode RemoveOptionalModule(uint32_t bit, const wchar_t* text);
  InstallerExitCode ModuleStep(uint32_t bit, const wchar_t* uninstallText, const wchar_t* downloadText,
                               const wchar_t* installText, const wchar_t* updateText, uint32_t installed,
                               uint32_t selected, uint32_t outOfDate);
  void SetText(const std::wstring& text);
  void SetProgress(int percent);
  std::shared_ptr<Downloader> CurrentDownloader();

  MsiInstaller msi_;
  std::mutex downloaderLock_;
  std::shared_ptr<Downloader> downloader_;
  std::atomic<InstallerExitCode> result_{Unknown};
  std::atomic<int> stepsDone_{0};
  MaintenanceWorker worker_;
};

}  // namespace VeldInstaller
