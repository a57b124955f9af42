/*
 * Answers questions about the InstallableModules table by module bit, name or upgrade code. A
 * failed lookup gives an empty string, 0 or false, so callers must test for it.
 */
#include "InstallableModules.h"

#include "ProcUtil.h"

#include <cwctype>

std::wstring GetInstallationRegistryKey() { return L"Software\\Tarn PDF Desktop 14\\Installation"; }

// Expects a single module bit: a combined mask such as 3 matches no row and gives an empty string.
std::wstring SelectByProcessBitness(int32_t moduleBit) {
  auto row = InstallableModules.find(moduleBit);
  if (row == InstallableModules.end()) return std::wstring();
  return ProcUtil::Is64BitWindows() ? row->second.upgradeCodeX64 : row->second.upgradeCodeX86;
}

std::wstring GetModuleNameByUpgradeCode(const std::wstring& upgradeCode) {
  if (upgradeCode.empty()) return std::wstring();
  for (const auto& row : InstallableModules) {
    if (row.second.upgradeCodeX86 == upgradeCode || row.second.upgradeCodeX64 == upgradeCode) return row.second.name;
  }
  return std::wstring();
}

int32_t GetModuleBitByName(const std::wstring& name) {
  for (const auto& row : InstallableModules) {
    if (row.second.name == name) return row.first;
  }
  return 0;
}

bool IsModulePackageName(int32_t moduleBit, const std::wstring& fileName) {
  auto row = InstallableModules.find(moduleBit);
  if (row == InstallableModules.end()) return false;
  std::wstring lowered(fileName);
  for (auto& c : lowered) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  const std::wstring& prefix = row->second.msiPrefix;
  const std::wstring suffix = L".msi";
  // Something must stand between prefix and suffix: "tarn-desktop14-startup-.msi" has 23 + 4 = 27
  // characters and is refused. This also keeps the subtraction below from wrapping.
  if (lowered.size() <= prefix.size() + suffix.size()) return false;
  // Only the file name was lowered, so prefixes in the table must be lower case.
  if (lowered.compare(0, prefix.size(), prefix) != 0) return false;
  if (lowered.compare(lowered.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  return lowered.find_first_of(L"\\/:*?\"<>|") == std::wstring::npos;
}
