// The default installation as a user makes it (the first page's ACCEPT), alone and many times
// side by side on a loaded machine: every run leaves its uninstall entry and the installer's copy.
#include "installed_machine.h"
#include "installer_window.h"
#include "quiet_run.h"

#include <winsim/strings.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace stdfs = std::filesystem;
using e2e::InstallerWindow;
using e2e::WaitUntil;

namespace {

const std::vector<std::string> kInstalled = {"Tarn-edit 14.0.355.3101", "Tarn-main 14.0.355.3101",
                                             "Tarn-ocr 14.0.355.3101"};

TEST(DefaultRoad, AcceptInstallsTheModulesAndPutsTheInstallerInPlace) {
  e2e::QuietRun run;
  run.ServeModules();
  InstallerWindow installer;
  installer.Start();
  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("welcome.htm"); }, 120)) << run.RunLog();
  ASSERT_TRUE(InstallerWindow::Click("#Accept", InstallerWindow::Main()));
  EXPECT_EQ(installer.WaitForExit(240), 0) << run.RunLog();
  EXPECT_EQ(e2e::InstalledProducts(), kInstalled) << run.RunLog();
  e2e::ExpectInstalledMachine(run);
  const std::string log = run.RunLog();
  EXPECT_EQ(log.find("Failed to put the current module in place"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to copy current module"), std::string::npos) << log;
}

// The default road in sixteen processes of this program at once, each in a machine of its own: the
// copy put in place while other threads start processes finds no child that holds it.
TEST(DefaultRoad, SideBySideEveryRunKeepsItsUninstallEntry) {
  const std::string self = stdfs::read_symlink("/proc/self/exe").string();
  const std::string line = "'" + self + "' --gtest_filter=DefaultRoad.AcceptInstallsTheModulesAndPutsTheInstallerInPlace 2>&1";
  std::vector<std::future<std::string>> runs;
  for (int i = 0; i < 16; ++i)
    runs.push_back(std::async(std::launch::async, [line] { return e2e::QuietRun::Pipe(line); }));
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::string out = runs[i].get();
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << "run " << i << ":\n" << out;
  }
}

}  // namespace
