// Module and temporary-folder paths.
#include "PathHelpers.h"
#include "WinException.h"

#include "fresh_machine.h"

#include <winsim/filesystem.h>
#include <winsim/machine.h>
#include <winsim/strings.h>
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

namespace {

// Runs the path program from windowsPath; its two lines (module path, folder).
std::pair<std::wstring, std::wstring> RunFrom(const std::wstring& windowsPath) {
  std::wstring folder = windowsPath.substr(0, windowsPath.find_last_of(L'\\'));
  // Long paths need the extended form for folders and copies, as on Windows.
  winsim::filesystem::create_directories(L"\\\\?\\" + folder);
  std::wstring built = winsim::WindowsPathOfHost(winsim::testing::BinDir() + "/win_common_module_path");
  EXPECT_TRUE(CopyFileW(built.c_str(), (L"\\\\?\\" + windowsPath).c_str(), FALSE)) << GetLastError();
  std::wstring line = L"\"" + windowsPath + L"\" C:\\out.txt";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  EXPECT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  winsim::filesystem::ifstream in(L"C:\\out.txt", std::ios::binary);
  std::string a, b;
  std::getline(in, a);
  std::getline(in, b);
  return {winsim::FromUtf8(a), winsim::FromUtf8(b)};
}

}  // namespace

TEST(PathHelpers, LongModulePathIsReturnedWholeAndRootFolderKeepsItsSeparator) {
  FreshMachine m;
  std::wstring deep = L"C:\\";
  for (int i = 0; i < 6; ++i) deep += std::wstring(60, static_cast<wchar_t>(L'a' + i)) + L"\\";
  const std::wstring longPath = deep + L"module_path.exe";
  ASSERT_GT(longPath.size(), size_t(MAX_PATH));
  auto deepRun = RunFrom(longPath);
  EXPECT_EQ(deepRun.first, longPath);
  EXPECT_EQ(deepRun.second, deep.substr(0, deep.size() - 1));

  auto rootRun = RunFrom(L"C:\\module_path.exe");
  EXPECT_EQ(rootRun.first, L"C:\\module_path.exe");
  EXPECT_EQ(rootRun.second, L"C:\\");
}
