// The repair of every installed module from its recorded package, behind "repairing.htm": one
// worker thread per run that ends on the completed page or on the tray balloon.
#pragma once

#include "Balloon_t.h"
#include "IRepairProgressView.h"
#include "InstallerExitCode.h"
#include "MaintenanceWorker.h"
#include "WindowPresenter.h"
#include "MsiInstaller.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace VeldInstaller {

// Removes the installed optional modules whose version differs from the main module's, after
// telling the user; true when one was removed. Lets msiexec's failure through.
bool CheckModulesConfiguration();

class RepairProgressPresenter : public WindowPresenter<IRepairProgressView> {
 public:
  RepairProgressPresenter();
  // Waits for the worker: its body uses this presenter.
  ~RepairProgressPresenter() override;
  RepairProgressPresenter(const RepairProgressPresenter&) = delete;
  RepairProgressPresenter& operator=(const RepairProgressPresenter&) = delete;

  // Starts a run; a run under way is left alone (false).
  bool Start();
  // Cancels the Windows Installer action, sets the cancel flag, waits at most 3 s for the
  // worker and then asks it to stop.
  void Stop();
  bool IsRunning() const { return worker_.IsRunning(); }
  void Wait() { worker_.Join(); }

  void RepairThread();
  // One module's repair; never throws.
  InstallerExitCode RepairModule(uint32_t bit, const std::wstring& name, const std::wstring& statusText,
                                 uint32_t installed);
  InstallerExitCode GetResult() const { return result_.load(); }

 protected:
  // The steps the worker relies on from the rest of the installer.
  virtual void PrepareRepair();
  virtual bool CheckConfiguration() { return CheckModulesConfiguration(); }
  virtual void RecreateShortcuts();
  virtual uint32_t GetInstalledModules();
  virtual bool IsPackageTrusted(const std::wstring& packagePath);
  virtual void RepairPackage(const std::wstring& packagePath) { msi_.Repair(packagePath); }
  virtual void ShowBalloon(Balloon_t kind);

 private:
  void SetText(const std::wstring& text);
  void SetProgress(int percent);

  std::atomic<bool> cancelled_{false};
  MsiInstaller msi_;
  std::atomic<InstallerExitCode> result_{Success};
  MaintenanceWorker worker_;
};

}  // namespace VeldInstaller
