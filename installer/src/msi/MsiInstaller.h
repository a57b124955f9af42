// Installs, removes and repairs one job's Windows Installer packages: in-process installation
// with progress, pause and cancel; removal and repair through msiexec.
#pragma once

#include "MsiObject.h"
#include "Service.h"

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
  explicit MsiInstaller(std::function<void(int32_t)> progress);

  // False when a cancel was asked before the installation began; throws the MSI errors.
  bool Install(const std::string& packagePath, const std::map<std::wstring, std::wstring>& properties,
               bool restartManager);
  void Cancel();
  // Must be switched on and off from the same thread (the owner of the gate).
  void Pause(bool on);

  UninstallResult UnInstallByUpgradeCode(const std::wstring& upgradeCode, const std::wstring& extraArguments);
  void Repair(const std::wstring& packagePath);
  static void EnableMSILog(const std::string& folder, const std::string& name);

  // The property text of an installation.
  static std::wstring BuildCommandLine(const std::map<std::wstring, std::wstring>& properties, bool restartManager);

 private:
  WindowsSystemWrapers::Service msiserver_;
  std::function<void(int32_t)> progress_;
  bool cancelRequested_ = false;
};

// The package of the module for the version about to be installed, when it is on disk.
std::wstring GetModulePackagePath(int32_t moduleBit);

}  // namespace VeldInstaller
