// The product's processes and the plug-in hosts in a machine of their own: real processes of
// winsim's test program under the names and in the folders that decide.
#include "ComInitializer.h"
#include "InstallerCopyServices.h"
#include "RunningAppChecker.h"
#include "product_processes.h"

#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

using namespace VeldInstaller;

namespace {

using installer_test::kProduct;

class RunningAppsTest : public ::testing::Test, protected installer_test::ProductProcesses {
 protected:
  // The product's application of the test packages, alone in what it was asked.
  DWORD StartApp(const std::wstring& switches) {
    ForgetRequests();
    return ProductProcesses::StartApp(L"tarn.exe", switches);
  }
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
  EXPECT_TRUE(Ends(first) && Ends(second) && Ends(tray) && Ends(launcher));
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
  EXPECT_TRUE(Ends(word));
  EXPECT_TRUE(RunningAppChecker::KillApp(CreatorApp));
  EXPECT_TRUE(Ends(creator));
  EXPECT_TRUE(Alive(creatorElsewhere));
  EXPECT_TRUE(Alive(firefox));
  EXPECT_FALSE(RunningAppChecker::KillApp(9));
}

}  // namespace

namespace {

struct StopRow {
  const char* name;
  const wchar_t* switches;
  bool cancelled;     // what StopUserApps answers
  bool stillRunning;  // the application afterwards
  const char* requests;
};

class StopUserAppsTest : public RunningAppsTest {};

// Careful first: an application that closes is given its time and not forced; one whose user
// cancels stays with its documents.
TEST_F(StopUserAppsTest, CarefullyFirstThenByForceOnlyWhatStillRuns) {
  const StopRow rows[] = {
      {"closes", L"", false, false, "running\r\nStopUserApps carefully\r\n"},
      {"unsaved work", L"--unsaved", true, true, "running\r\nStopUserApps carefully\r\n"},
  };
  WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const DWORD pid = StartApp(row.switches);
    ASSERT_TRUE(RunningAppChecker::IsAppRunning());
    EXPECT_EQ(StopUserApps(), row.cancelled);
    EXPECT_EQ(row.stillRunning ? Alive(pid) : !Ends(pid), row.stillRunning);
    EXPECT_EQ(Requests(), row.requests);
    if (row.stillRunning) RunningAppChecker::KillTarnApp();
  }
  // No application: nothing to reach, and the answer is no cancellation.
  EXPECT_EQ(DoStopUserApps(true), StopUnreachable);
  EXPECT_FALSE(StopUserApps());
}

// With someone to ask, a product that does not close in its time is forced only on the answer 12,
// and a product that cannot be reached is not ended without asking either.
TEST_F(StopUserAppsTest, NothingIsForcedWithoutTheForceCloseAnswer) {
  struct Row {
    const char* name;
    const wchar_t* switches;
    int answer;
    bool cancelled;
    bool stillRunning;
    const char* requests;
    int asked;  // forced-close questions
  };
  const Row rows[] = {
      {"hangs, cancel", L"--hang", 2, true, true, "running\r\nStopUserApps carefully\r\n", 1},
      {"hangs, no answer", L"--hang", -1, false, true, "running\r\nStopUserApps carefully\r\n", 1},
      {"hangs, force close", L"--hang", 12, false, false,
       "running\r\nStopUserApps carefully\r\nStopUserApps force\r\n", 1},
      // Gone before its answer came back: closed, and nobody is asked about it.
      {"quits without answering", L"--quits-unanswered", 12, false, false, "running\r\nStopUserApps carefully\r\n",
       0},
  };
  WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const DWORD pid = StartApp(row.switches);
    int asked = 0;
    EXPECT_EQ(StopUserApps([&] {
                ++asked;
                return row.answer;
              }),
              row.cancelled);
    EXPECT_EQ(asked, row.asked);
    EXPECT_EQ(row.stillRunning ? Alive(pid) : !Ends(pid), row.stillRunning);
    EXPECT_EQ(Requests(), row.requests);
    if (row.stillRunning) RunningAppChecker::KillTarnApp();
  }
  // A product whose object is not published is asked about too; cancelling leaves it.
  const DWORD plain = Start(kProduct + L"tarn.exe");
  EXPECT_TRUE(StopUserApps([] { return 2; }));
  EXPECT_TRUE(Alive(plain));
  EXPECT_FALSE(StopUserApps([] { return 12; }));
  EXPECT_TRUE(Ends(plain));
}

TEST_F(StopUserAppsTest, ThePluginRescanReachesTheRunningApplication) {
  const DWORD pid = StartApp(L"");
  CallRescanPlugins();
  EXPECT_EQ(Requests(), "running\r\nRescanPlugins\r\n");
  EXPECT_TRUE(Alive(pid));
}

}  // namespace

