#include "MsiexecOperations.h"

#include "InstallableModules.h"
#include "InstallerFolders.h"
#include "Log.h"
#include "MsiError.h"
#include "MsiInstaller.h"
#include "MsiPackageQueries.h"
#include "OptionsImpl.h"
#include "RegistryWrapper.h"
#include "StatImpl.h"

#include <winsim/msi.h>

#include <boost/format.hpp>

#include <cwchar>
#include <iomanip>
#include <mutex>
#include <sstream>

namespace VeldInstaller {

namespace {

// Only the letters msiexec knows reach its command line.
bool IsLogModeText(const std::wstring& mode) {
  return mode.find_first_not_of(L"iwearucmopvx*+!") == std::wstring::npos;
}

// The log's name comes from an installed product's name or a package's file name: characters
// that a file name cannot hold, a quote above all, would change msiexec's command line.
std::wstring LogFileNamePart(const std::wstring& name) {
  std::wstring out(name);
  for (auto& c : out)
    if (c < 0x20 || std::wcschr(L"\\/:*?\"<>|", c)) c = L'_';
  return out;
}

}  // namespace

std::wstring BuildMsiexecLogSwitch(const std::wstring& logName, const std::wstring& action) {
  const std::wstring mode = Options::OptionsImpl::Instance().GetInstallLogMode();
  if (mode.empty()) return std::wstring();
  if (!IsLogModeText(mode)) {
    LOG_RECORD(Log::Level::Warning, L"inst") << L"Install log mode ignored: " << mode;
    return std::wstring();
  }
  const std::wstring folder = GetLogDir();
  if (!logName.empty() && !folder.empty())
    return L" /l" + mode + L"  \"" + folder + L"\\" + action + L"_" + LogFileNamePart(logName) + L".log\" ";
  return (boost::wformat(L" /l%1% ") % mode).str();
}

std::wstring GetProductNameByUpgradeCode(const std::wstring& upgradeCode) {
  const std::wstring ticks = std::to_wstring(GetTickCount());
  if (upgradeCode.empty()) return ticks;
  wchar_t product[39] = {};
  if (MsiEnumRelatedProductsW(upgradeCode.c_str(), 0, 0, product) != ERROR_SUCCESS) return ticks;
  wchar_t name[520] = {};
  DWORD size = 520;
  if (MsiGetProductInfoW(product, INSTALLPROPERTY_PRODUCTNAME, name, &size) != ERROR_SUCCESS) return ticks;
  return std::wstring(name, size);
}

std::wstring GetProductVersionString(const std::wstring& productCode) {
  if (productCode.empty()) return std::wstring();
  DWORD length = 0;
  if (MsiGetProductInfoW(productCode.c_str(), INSTALLPROPERTY_VERSIONSTRING, nullptr, &length) != ERROR_SUCCESS)
    return std::wstring();
  std::vector<wchar_t> buffer(length + 1, L'\0');
  DWORD size = length + 1;
  if (MsiGetProductInfoW(productCode.c_str(), INSTALLPROPERTY_VERSIONSTRING, buffer.data(), &size) != ERROR_SUCCESS)
    return std::wstring();
  return std::wstring(buffer.data());
}

std::wstring FormatLogTime(std::time_t time) {
  static std::mutex localTimeLock;
  std::lock_guard<std::mutex> guard(localTimeLock);
  std::wostringstream out;
  out << std::put_time(std::localtime(&time), L"%Y.%m.%d_%H.%M.%S");
  return out.str();
}

void ParseLogMode(const std::wstring& mode, DWORD& bits, DWORD& attributes) {
  bits = 0;
  attributes = 0;
  for (wchar_t c : mode) {
    switch (c) {
      case L'm': bits |= 0x0001; break;
      case L'e': bits |= 0x0002; break;
      case L'w': bits |= 0x0004; break;
      case L'u': bits |= 0x0008; break;
      case L'i': bits |= 0x0010; break;
      case L'o': bits |= 0x0080; break;
      case L'a': bits |= 0x0100; break;
      case L'r': bits |= 0x0200; break;
      case L'p': bits |= 0x0400; break;
      case L'c': bits |= 0x0800; break;
      case L'v': bits |= 0x1000; break;
      case L'x': bits |= 0x2000; break;
      case L'*': bits |= 0x0F9F; break;
      case L'+': attributes |= 1; break;
      case L'!': attributes |= 2; break;
      default: break;
    }
  }
}

void UninstallModuleByName(const std::wstring& name) {
  try {
    const std::wstring code = SelectByProcessBitness(GetModuleBitByName(name));
    LOG_RECORD(Log::Level::Debug, L"inst") << L"uninstalling " << name << L" updradeCode:" << code;
    if (!IsProductInstalled(code)) return;
    MsiInstaller installer([](int32_t) {});
    const UninstallResult result = installer.UnInstallByUpgradeCode(code, L"");
    StatImpl::Instance().AppendUninstalledModule(name, result.version, code, result.productCode, L"");
  } catch (const MSIInstaller::MsiError& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << L"Failed to uninstall" << name << L"! MsiError:" << e.Code() << L" "
                                           << e.Message();
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << L"Failed to uninstall" << name << L"! " << e.what();
  } catch (...) {
    LOG_RECORD(Log::Level::Error, L"inst") << L"Failed to uninstall" << name << L"! Unknown error!";
  }
}

ModuleUninstallResult UninstallModuleProducts(const std::wstring& firstCode, const std::wstring& secondCode) {
  ModuleUninstallResult result;
  std::wstring moduleName;
  for (const std::wstring* code : {&firstCode, &secondCode}) {
    if (!IsProductInstalled(*code)) continue;
    MsiInstaller installer([](int32_t) {});
    const UninstallResult removed = installer.UnInstallByUpgradeCode(*code, L"");
    result.version = removed.version;
    result.productCode = removed.productCode;
    result.ok = removed.ok;
    result.upgradeCode = *code;
    moduleName = GetModuleNameByUpgradeCode(*code);
  }
  if (!moduleName.empty()) RegistryWrapper::DeleteKey(HKEY_LOCAL_MACHINE, GetInstallationRegistryKey().c_str(), moduleName.c_str());
  return result;
}

std::vector<OutdatedModuleUninstall> UninstallOutdatedModules() {
  std::vector<OutdatedModuleUninstall> list;
  auto& options = Options::OptionsImpl::Instance();
  uint32_t installed = 0;
  uint32_t outdated = 0;
  try {
    installed = options.GetInstalledModulesCached();
    outdated = options.GetOutOfDateModules(mzkt::AllModules, false, false, nullptr, false);
  } catch (...) {
    return list;
  }
  // The error answer of the out-of-date probe names no module.
  if (outdated & 0x80000000u) return list;
  for (int32_t bit : {2, 4, 8}) {
    try {
      const ModuleInfo& module = InstallableModules.at(bit);
      if (!(installed & bit) || !(outdated & bit)) continue;
      if (module.upgradeCodeX86.empty() || module.upgradeCodeX64.empty()) continue;
      const ModuleUninstallResult removed = UninstallModuleProducts(module.upgradeCodeX86, module.upgradeCodeX64);
      list.push_back({removed.version, removed.productCode, removed.upgradeCode, bit, removed.ok});
    } catch (...) {
      // One module's failure leaves the others to be tried.
    }
  }
  return list;
}

}  // namespace VeldInstaller
