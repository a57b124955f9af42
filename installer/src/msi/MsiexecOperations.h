// Removal of modules through msiexec, and the names and switches of msiexec's logs.
#pragma once

#include <winsim/windows.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace VeldInstaller {

struct ModuleUninstallResult {
  std::wstring version;
  std::wstring productCode;
  std::wstring upgradeCode;
  bool ok = false;
};

struct OutdatedModuleUninstall {
  std::wstring version;
  std::wstring productCode;
  std::wstring upgradeCode;
  int32_t module = 0;
  bool ok = false;
};

// The " /l<mode>  "<log folder>\<action>_<name>.log" " switch; empty when msiexec logging is off.
std::wstring BuildMsiexecLogSwitch(const std::wstring& logName, const std::wstring& action);
// The product's name, for its msiexec log file; the tick count when it has none.
std::wstring GetProductNameByUpgradeCode(const std::wstring& upgradeCode);
std::wstring GetProductVersionString(const std::wstring& productCode);
// Local time as "%Y.%m.%d_%H.%M.%S".
std::wstring FormatLogTime(std::time_t time);
// Windows Installer log-mode bits and attributes of msiexec's /l letters.
void ParseLogMode(const std::wstring& mode, DWORD& bits, DWORD& attributes);

// Removes the module's product for this Windows; logs failures, never throws.
void UninstallModuleByName(const std::wstring& name);
// Removes the products of both codes; lets MsiExecError through.
ModuleUninstallResult UninstallModuleProducts(const std::wstring& firstCode, const std::wstring& secondCode);
// Removes the installed optional modules that are out of date; never throws.
std::vector<OutdatedModuleUninstall> UninstallOutdatedModules();

}  // namespace VeldInstaller
