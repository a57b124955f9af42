// The product's processes and the plug-in hosts in a machine of their own: real processes of
// winsim's test program under the names and in the folders that decide.
#include "RunningAppChecker.h"
#include "fresh_machine.h"

#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace stdfs = std::filesystem;
using namespace VeldInstaller;
using winsim::testing::FreshMachine;

namespace {

const std::wstring kProduct = L"C:\\Program Files\\Tarn PDF Desktop 14\\";

class RunningAppsTest : public ::testing::Test {
 protected:
  ~RunningAppsTest() override {
    for (auto& pi : started_) {
      TerminateProcess(pi.hProcess, 0);
      WaitForSingleObject(pi.hProcess, 5000);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
  }

  // Starts the test program as the given file; it lives until ended.
  DWORD Start(const std::wstring& program) {
    stdfs::path host = machine_.Host(program);
    stdfs::create_directories(host.parent_path());
    if (!stdfs::exists(host)) stdfs::copy_file(winsim::testing::BinDir() + "/winsim_test_child", host);
    std::wstring line = L"\"" + program + L"\" sleep 60000";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    started_.push_back(pi);
    return pi.dwProcessId;
  }

  bool Alive(DWORD pid) const {
    for (const auto& pi : started_)
      if (pi.dwProcessId == pid) return WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT;
    return false;
  }

  FreshMachine machine_;
  std::vector<PROCESS_INFORMATION> started_;
};

TEST_F(RunningAppsTest, OnlyTheProductFolderCountsAndTheLowestProcessIdIsReported) {
  DWORD pid = 0;
  EXPECT_FALSE(RunningAppChecker::IsTarnAppRunning(pid));
  const DWORD other = Start(L"C:\\Old Tarn\\tarn.exe");
  EXPECT_FALSE(RunningAppChecker::IsAppRunning());
  const DWORD first = Start(kProduct + L"tarn.exe");
  const DWORD second = Start(kProduct + L"tarn.exe");
  ASSERT_TRUE(RunningAppChecker::IsTarnAppRunning(pid));
  EXPECT_EQ(pid, std::min(first, second));

  // Ending the product leaves the copy that runs from elsewhere.
  const DWORD tray = Start(kProduct + L"tray-app.exe");
  const DWORD launcher = Start(kProduct + L"tarn-launcher.exe");
  RunningAppChecker::KillTarnApp();
  EXPECT_FALSE(RunningAppChecker::IsAppRunning());
  EXPECT_FALSE(Alive(first) || Alive(second) || Alive(tray) || Alive(launcher));
  EXPECT_TRUE(Alive(other));
}

TEST_F(RunningAppsTest, PluginHostsCountAsTheirKindSays) {
  EXPECT_EQ(RunningAppChecker::GetLauncherExeName(), L"tarn-launcher.exe");
  EXPECT_EQ(RunningAppChecker::GetPluginDllNames(Word), std::list<std::wstring>{L"creator-word-plugin.dll"});
  EXPECT_TRUE(RunningAppChecker::GetPluginDllNames(9).empty());

  const DWORD firefox = Start(L"C:\\Apps\\firefox.exe");
  const DWORD word = Start(L"C:\\Office\\winword.exe");
  const DWORD creatorElsewhere = Start(L"C:\\Apps\\creator-app.exe");
  EXPECT_TRUE(RunningAppChecker::IsPluginHostRunning(Firefox));  // with or without a plug-in
  EXPECT_FALSE(RunningAppChecker::IsPluginHostRunning(Chrome));
  EXPECT_FALSE(RunningAppChecker::IsPluginHostRunning(Word));  // the plug-in is not loaded
  EXPECT_FALSE(RunningAppChecker::IsPluginHostRunning(CreatorApp));
  EXPECT_FALSE(RunningAppChecker::IsPluginHostRunning(9));
  const DWORD creator = Start(kProduct + L"creator-app.exe");
  EXPECT_TRUE(RunningAppChecker::IsPluginHostRunning(CreatorApp));

  EXPECT_TRUE(RunningAppChecker::KillApp(Word));
  EXPECT_FALSE(Alive(word));
  EXPECT_TRUE(RunningAppChecker::KillApp(CreatorApp));
  EXPECT_FALSE(Alive(creator));
  EXPECT_TRUE(Alive(creatorElsewhere));
  EXPECT_TRUE(Alive(firefox));
  EXPECT_FALSE(RunningAppChecker::KillApp(9));
}

}  // namespace
