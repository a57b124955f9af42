// Module and temporary-folder paths.
#include "PathHelpers.h"
#include "WinException.h"

#include "fresh_machine.h"

#include <winsim/windows.h>

#include <gtest/gtest.h>

using winsim::testing::FreshMachine;

TEST(PathHelpers, ModulePathAndFolder) {
  FreshMachine m;
  wchar_t own[1024];
  DWORD n = GetModuleFileNameW(nullptr, own, 1024);
  ASSERT_GT(n, 0u);
  auto path = WinCommon::PathHelpers::GetModuleFilePath(nullptr);
  EXPECT_EQ(path.wstring(), std::wstring(own, n));
  std::wstring dir = WinCommon::PathHelpers::GetModuleDirPath(nullptr).wstring();
  EXPECT_EQ(dir, std::wstring(own, n).substr(0, std::wstring(own, n).find_last_of(L'\\')));
  EXPECT_THROW(WinCommon::PathHelpers::GetModuleFilePath(reinterpret_cast<HINSTANCE>(0x1234)), WinCommon::Exception);
}

TEST(PathHelpers, TempFolderInItsLongForm) {
  FreshMachine m;
  std::wstring temp = WinCommon::PathHelpers::GetTempDirPath();
  wchar_t expected[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, expected);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(temp, std::wstring(expected, n));
  EXPECT_EQ(temp.back(), L'\\');
}
