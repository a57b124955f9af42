#include "InstallableModules.h"

#include "ProcUtil.h"

std::wstring GetInstallationRegistryKey() { return L"Software\\Tarn PDF Desktop 14\\Installation"; }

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
