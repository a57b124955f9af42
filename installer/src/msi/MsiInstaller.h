// Installs, removes and repairs one job's Windows Installer packages: in-process installation
// with progress, pause and cancel; removal and repair through msiexec.
#pragma once

#include "MsiObject.h"
#include "Service.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace VeldInstaller {

struct UninstallResult {
  std::wstring version;
  std::wstring productCode;
  bool ok = false;
};

class MsiInstaller {
 public:
  // Starts Windows Installer's service when it does not run; the start goes on in the
  // background until an operation of this installer, or its end, waits for it.
  explicit MsiInstaller(std::function<void(int32_t)> progress);
  ~MsiInstaller();
  MsiInstaller(const MsiInstaller&) = delete;
  MsiInstaller& operator=(const MsiInstaller&) = delete;

  // False when a cancel was asked before the installation began; throws the MSI errors.
  bool Install(const std::string& packagePath, const std::map<std::wstring, std::wstring>& properties,
               bool restartManager);
  void Cancel();
  // Must be switched on and off from the same thread (the owner of the gate).
  void Pause(bool on);
  // True once a package was handed to Windows Installer; the package it was.
  bool HasStarted() const { return started_.load(); }
  std::string StartedPackage() const { return HasStarted() ? startedPackage_ : std::string(); }

  UninstallResult UnInstallByUpgradeCode(const std::wstring& upgradeCode, const std::wstring& extraArguments);
  void Repair(const std::wstring& packagePath);
  static void EnableMSILog(const std::string& folder, const std::string& name);

  // The property text of an installation.
  static std::wstring BuildCommandLine(const std::map<std::wstring, std::wstring>& properties, bool restartManager);

 private:
  WindowsSystemWrapers::Service msiserver_;
  std::function<void(int32_t)> progress_;
  bool cancelRequested_ = false;
  std::string startedPackage_;
  std::atomic<bool> started_{false};
};

// The package of the module for the version about to be installed, when it is on disk.
std::wstring GetModulePackagePath(int32_t moduleBit);
// Names the module's package as its repair source under the Installation key. Called only once
// the package's product is what is installed (also when it asked for a restart), so that a
// failed or interrupted installation leaves the sources of the release that stays.
void RecordModulePackage(const std::wstring& module, const std::wstring& packagePath);

}  // namespace VeldInstaller
