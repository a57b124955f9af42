// Small stateless file-system helpers: disk space texts, shell folders, the temporary folder
// and the running executable's path.
#pragma once

#include <winsim/base.h>

#include <cstdint>
#include <string>

class FSUtilBase {
 public:
  enum SizeUnit : uint32_t { Auto = 0, B = 1, KB = 2, MB = 3, GB = 4, TB = 5 };

  static std::wstring GetDiskFreeSpaceText(const std::wstring& folder, uint32_t& unit);
  static std::wstring GetDiskTotalSpaceText(const std::wstring& folder, uint32_t& unit);
  static uint64_t ScaleSize(uint32_t& unit, uint64_t bytes);
  static std::wstring GetSpecialFolderPath(int csidl);
  static std::wstring GetTempDir();
  // The running executable's full path, however long; throws WinCommon::Exception when the
  // system has none.
  static std::wstring GetModuleFilePath();
  // The same, empty when the system has none.
  static std::wstring GetModuleFilePathOrEmpty();
  // A full path as the file functions take it: one of MAX_PATH characters or more, which they
  // refuse as it stands, in its extended form ("\\?\" before it).
  static std::wstring ForFileFunctions(const std::wstring& path);
};
