// The removal of the installed product behind "removing.htm": the modules edit, ocr, ocr-tess
// and main one after another, the update task, and the product's registration once nothing is
// left. Interactive runs end on a page; a quiet run ("/uninstall=quiet") closes the window.
#pragma once

#include "IUninstallProgressView.h"
#include "InstallerExitCode.h"
#include "MaintenanceWorker.h"
#include "WindowPresenter.h"
#include "MsiInstaller.h"
#include "MsiexecOperations.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace VeldInstaller {

class UninstallProgressPresenter : public WindowPresenter<IUninstallProgressView> {
 public:
  UninstallProgressPresenter();
  // Waits for the worker: its body uses this presenter.
  ~UninstallProgressPresenter() override;
  UninstallProgressPresenter(const UninstallProgressPresenter&) = delete;
  UninstallProgressPresenter& operator=(const UninstallProgressPresenter&) = delete;

  // Starts the removal unless one runs; two requests in a row start one run.
  void Start();
  // Waits at most 3 s for the worker, then asks it to stop.
  void Stop();
  // The page's cancel: the Windows Installer action, the flag, then Stop.
  void CancelRun();
  bool IsRunning() const { return worker_.IsRunning(); }
  void Wait() { worker_.Join(); }

  void RemoveThread();
  // Success after a complete removal; Cancel, FatalError or InstallModuleFail otherwise.
  InstallerExitCode GetResult() const { return result_.load(); }

 protected:
  virtual bool IsQuiet();
  virtual void PrepareRemoval();
  virtual uint32_t GetInstalledModulesAtStart();
  virtual uint32_t GetInstalledModules();
  virtual ModuleUninstallResult RemoveModuleProducts(uint32_t bit);
  virtual void RemoveTask();
  virtual void StopCreator();
  virtual void StartShell();
  virtual void SendStatistics();
  virtual void RemoveRegistration();
  virtual void DisableMainFrameClose();
  virtual void CloseMainFrame();
  virtual void ShowErrorPopup(const std::wstring& text);

 private:
  // The process's exit code is the run's result; the window's close ends the process.
  void EndQuietRun(InstallerExitCode result);
  // A run stopped between modules: no page of its own.
  void EndCancelledRun(bool quiet);
  // A run ended by an error or an interruption: the interruption page, or the quiet end.
  void EndFailedRun(InstallerExitCode result, bool quiet);
  void RemoveModule(uint32_t bit, const wchar_t* statusText, uint32_t mask);
  void SetText(const std::wstring& text);
  void SetProgress(int percent);
  void ShowPage(const std::string& page);

  MsiInstaller msi_;
  std::atomic<bool> cancelled_{false};
  std::atomic<InstallerExitCode> result_{Success};
  MaintenanceWorker worker_;
};

}  // namespace VeldInstaller
