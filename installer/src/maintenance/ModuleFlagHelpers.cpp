#include "ModuleFlagHelpers.h"

namespace {

const ModuleInfo* Row(uint32_t moduleBit) {
  // Only single module bits are keys of the table.
  if (moduleBit != 1 && moduleBit != 2 && moduleBit != 4 && moduleBit != 8) return nullptr;
  auto row = InstallableModules.find(static_cast<int32_t>(moduleBit));
  return row == InstallableModules.end() ? nullptr : &row->second;
}

}  // namespace

std::wstring GetModuleUpgradeCodeA(uint32_t moduleBit) {
  const ModuleInfo* row = Row(moduleBit);
  return row ? row->upgradeCodeX64 : std::wstring();
}

std::wstring GetModuleUpgradeCodeB(uint32_t moduleBit) {
  const ModuleInfo* row = Row(moduleBit);
  return row ? row->upgradeCodeX86 : std::wstring();
}

uint32_t FirstModuleFlagMatching(const std::wstring& name) {
  for (uint32_t bit : {1u, 2u, 4u, 8u})
    if (Row(bit)->name == name) return bit;
  return 0;
}

std::wstring GetModuleNameByFlag(uint32_t moduleBit) {
  const ModuleInfo* row = Row(moduleBit);
  return row ? row->name : std::wstring();
}
