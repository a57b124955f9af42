// The product's four installable modules, and the lookups over them.
#pragma once

#include "ModuleInfo.h"
#include "ModuleUpgradeCodes.h"

#include <cstdint>
#include <map>
#include <string>

// Each unit holds its own identical copy; nobody writes it after start-up.
static const std::map<int32_t, ModuleInfo> InstallableModules = {
    {1, {1, L"main", L"tarn-desktop14-startup-", MODULE_UPGRADE_CODE_MAIN_X64, MODULE_UPGRADE_CODE_MAIN_X86}},
    {2, {2, L"edit", L"tarn-desktop14-edit-module-", MODULE_UPGRADE_CODE_EDIT_X64, MODULE_UPGRADE_CODE_EDIT_X86}},
    {4, {4, L"ocr", L"tarn-desktop14-ocr-module-", MODULE_UPGRADE_CODE_OCR_X64, MODULE_UPGRADE_CODE_OCR_X86}},
    {8, {8, L"ocr-tess", L"tarn-desktop14-ocr-tess-module-", MODULE_UPGRADE_CODE_OCRTESS_X64,
         MODULE_UPGRADE_CODE_OCRTESS_X86}},
};

// "Software\Tarn PDF Desktop 14\Installation", relative to HKLM or HKCU as the caller chooses.
std::wstring GetInstallationRegistryKey();

// The module's upgrade code for this Windows (64-bit code on 64-bit Windows); empty for another bit.
std::wstring SelectByProcessBitness(int32_t moduleBit);
// The module whose 32-bit or, failing that, 64-bit upgrade code is exactly `upgradeCode`; empty for none.
std::wstring GetModuleNameByUpgradeCode(const std::wstring& upgradeCode);
// A package file name of the module: its prefix, then anything, then ".msi" (both without regard
// to case), and nothing that leaves a folder. What a download of the module may be named.
bool IsModulePackageName(int32_t moduleBit, const std::wstring& fileName);
// The first module bit whose name is exactly `name`; 0 for none.
int32_t GetModuleBitByName(const std::wstring& name);
