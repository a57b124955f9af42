/*
 * Answers version and presence questions by opening a package file or by asking Windows Installer
 * for the product of an upgrade code. Package versions come through MsiDatabase and installed ones
 * through MsiProduct, and both become FileVersion values before they are compared. Nothing is
 * cached, so an answer holds only for the moment of the call.
 */
#include "MsiPackageQueries.h"

#include "InstallableModules.h"
#include "MsiDatabase.h"
#include "MsiProduct.h"

#include <winsim/files.h>
#include <winsim/strings.h>

#include <boost/regex.hpp>

#include <mutex>

namespace VeldInstaller {

bool IsMsiPackageValid(const std::wstring& path) {
  static std::mutex packageCheckLock;
  std::lock_guard<std::mutex> guard(packageCheckLock);
  if (!PathFileExistsW(path.c_str())) return false;
  MsiDatabase database;
  const bool opened = database.Open(path);
  if (opened) database.Close();
  return opened;
}

std::wstring GetMsiPackageVersion(const std::wstring& path) {
  MsiDatabase database;
  if (!database.Open(path)) return std::wstring();
  std::string version;
  // The result needs no check: version stays empty when the row cannot be read.
  database.GetProductVersion(version);
  database.Close();
  return winsim::FromUtf8(version);
}

bool ParseVersionString(const std::wstring& text, Config::FileVersion& version) {
  std::wstring name = text;
  const auto separator = name.find_last_of(L"\\/");
  if (separator != std::wstring::npos) {
    name = name.substr(separator + 1);
  } else if (name.size() >= 2 && name[1] == L':') {
    name = name.substr(2);
  }
  static const boost::wregex pattern(L"(\\d+).(\\d+).(\\d+).(\\d+)");
  boost::wsmatch match;
  if (!boost::regex_search(name, match, pattern)) return false;
  version = Config::FileVersion(match[0].str());
  return true;
}

bool IsProductInstalled(const std::wstring& upgradeCode) {
  return !MsiProduct(upgradeCode, false).GetProductCode().empty();
}

bool IsMainModuleInstalled() {
  const ModuleInfo& main = InstallableModules.at(1);
  return IsProductInstalled(main.upgradeCodeX64) || IsProductInstalled(main.upgradeCodeX86);
}

// Without a readable version or an installed product the answer is false, as it is for equal
// versions.
bool IsProductOlderThan(const std::wstring& version, const std::wstring& upgradeCode) {
  Config::FileVersion given;
  if (!ParseVersionString(version, given)) return false;
  MsiProduct product(upgradeCode, false);
  if (product.GetProductCode().empty()) return false;
  return given > product.GetFileVersion();
}

bool CheckModuleVersion(int32_t moduleBit, const std::wstring& packagePath) {
  const std::wstring code = SelectByProcessBitness(moduleBit);
  if (code.empty()) return false;
  const Config::FileVersion installed = MsiProduct(code, false).GetFileVersion();
  const std::wstring packageText = GetMsiPackageVersion(packagePath);
  if (packageText.empty()) return false;
  const Config::FileVersion package(packageText);
  // An equal version passes. A default version means that none was read, and it is refused even if
  // the package's version compares equal to it.
  return !(installed < package) && !(installed == Config::FileVersion());
}

}  // namespace VeldInstaller
