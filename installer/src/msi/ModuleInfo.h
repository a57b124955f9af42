// One installable module of the product: its bit, its key and its packages' names and codes.
#pragma once

#include <cstdint>
#include <string>

namespace mzkt {
// Single-bit module values; sets of modules are masks of them.
enum ModulesConfiguration : uint32_t { Main = 1, Edit = 2, Ocr = 4, OcrTess = 8, AllModules = 15 };
}  // namespace mzkt

struct ModuleInfo {
  int32_t flag;
  std::wstring name;
  std::wstring msiPrefix;
  std::wstring upgradeCodeX64;
  std::wstring upgradeCodeX86;
};
