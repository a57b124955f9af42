// Translations between a module's bit, its name and its two upgrade codes. The upgrade code for
// this Windows and the name lookup by code live beside the module table (InstallableModules.h).
#pragma once

#include "InstallableModules.h"

#include <cstdint>
#include <string>

// The 64-bit product's upgrade code of the module; empty for a value other than 1, 2, 4 or 8.
std::wstring GetModuleUpgradeCodeA(uint32_t moduleBit);
// The 32-bit product's upgrade code of the module; empty for a value other than 1, 2, 4 or 8.
std::wstring GetModuleUpgradeCodeB(uint32_t moduleBit);
// The bit of the module named exactly `name`; 0 for none.
uint32_t FirstModuleFlagMatching(const std::wstring& name);
// The module's key ("main", "edit", "ocr", "ocr-tess"); empty for another value.
std::wstring GetModuleNameByFlag(uint32_t moduleBit);
