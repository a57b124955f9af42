#include "FSUtilBase.h"

#include <PathHelpers.h>

#include <winsim/errors.h>
#include <winsim/files.h>
#include <winsim/process.h>
#include <winsim/shlobj.h>

#include <cmath>
#include <cwchar>

namespace {

uint64_t ScaleTo(uint32_t unit, uint64_t bytes) {
  if (unit == FSUtilBase::B) return bytes;
  double value = static_cast<double>(bytes);
  for (uint32_t i = FSUtilBase::B; i < unit; ++i) value *= 0.0009765625;
  return static_cast<uint64_t>(std::floor(value + 0.5));
}

std::wstring Decimal(uint64_t value) {
  wchar_t buffer[12] = {};
  // Eleven digits fit; a larger count (only with B or KB on huge disks) is written whole.
  if (value > 99999999999ull) return std::to_wstring(value);
  std::swprintf(buffer, 12, L"%llu", static_cast<unsigned long long>(value));
  return buffer;
}

}  // namespace

uint64_t FSUtilBase::ScaleSize(uint32_t& unit, uint64_t bytes) {
  if (unit >= B && unit <= TB) return ScaleTo(unit, bytes);
  if (unit != Auto) return 0;
  for (uint32_t candidate : {TB, GB, MB, KB, B}) {
    uint64_t n = ScaleTo(candidate, bytes);
    if (n != 0) {
      unit = candidate;
      return n;
    }
  }
  return 0;
}

std::wstring FSUtilBase::GetDiskFreeSpaceText(const std::wstring& folder, uint32_t& unit) {
  ULARGE_INTEGER available = {}, total = {}, totalFree = {};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, &total, &totalFree) || totalFree.QuadPart == 0) return L"";
  return Decimal(ScaleSize(unit, totalFree.QuadPart));
}

std::wstring FSUtilBase::GetDiskTotalSpaceText(const std::wstring& folder, uint32_t& unit) {
  ULARGE_INTEGER available = {}, total = {}, totalFree = {};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, &total, &totalFree)) return L"";
  return Decimal(ScaleSize(unit, total.QuadPart));
}

std::wstring FSUtilBase::GetSpecialFolderPath(int csidl) {
  wchar_t path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) return L"";
  return path;
}

std::wstring FSUtilBase::GetTempDir() { return WinCommon::PathHelpers::GetTempDirPath(); }

std::wstring FSUtilBase::GetModuleFilePath() { return WinCommon::PathHelpers::GetModuleFilePath(nullptr).wstring(); }

std::wstring FSUtilBase::GetModuleFilePathOrEmpty() {
  return WinCommon::PathHelpers::ReadWholeName(
      [](wchar_t* buffer, DWORD size) { return GetModuleFileNameW(nullptr, buffer, size); });
}

std::wstring FSUtilBase::ForFileFunctions(const std::wstring& path) {
  if (path.size() < MAX_PATH || path.rfind(L"\\\\", 0) == 0) return path;
  return L"\\\\?\\" + path;
}
