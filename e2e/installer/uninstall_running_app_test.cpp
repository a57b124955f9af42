// The product's application running while the real executable starts on an installed product:
// an update ends only the instances that hold no work of their user's, and a removal from the
// uninstall entry closes the application first, carefully, and by force only on its user's word.
#include "installer_window.h"
#include "quiet_run.h"

#include <winsim/msi.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <vector>

namespace stdfs = std::filesystem;

namespace {

using e2e::InstallerWindow;
using e2e::WaitUntil;

const std::wstring kAppFolder = L"C:\\Program Files\\Tarn PDF Desktop 14\\";

class RunningAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run = std::make_unique<e2e::QuietRun>();
    run->ServeModules();
  }
  void TearDown() override {
    installer.End();
    for (PROCESS_INFORMATION& pi : apps) {
      if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, 10000);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
    run.reset();
  }

  // The older release, as an earlier installation left it.
  void InstallOlderRelease() {
    const std::wstring old = L"C:\\Old\\tarn-desktop14-startup-14.0.300.1-x64.msi";
    stdfs::create_directories(stdfs::path(run->Host(old)).parent_path());
    stdfs::copy_file(std::string(WINSIM_FIXTURES_DIR) + "/main-features-14.0.300.1-x64.msi", run->Host(old));
    MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    ASSERT_EQ(MsiInstallProductW(old.c_str(), L""), static_cast<UINT>(ERROR_SUCCESS));
  }

  // A program of the product folder, as the user or the product starts it, once it runs; its index.
  size_t StartApp(const std::wstring& name, const std::wstring& switches) {
    const size_t before = Running();
    const size_t app = Start(L"\"" + kAppFolder + name + L"\" --stay " + switches);
    EXPECT_TRUE(WaitUntil([&] { return Running() > before; }, 20)) << Requests();
    return app;
  }
  bool Alive(size_t app) const { return WaitForSingleObject(apps[app].hProcess, 0) == WAIT_TIMEOUT; }
  std::string Requests() const { return run->ReadFile(kAppFolder + L"requests.txt"); }
  size_t Running() const {
    std::istringstream in(Requests());
    size_t count = 0;
    for (std::string line; std::getline(in, line);) count += line.rfind("running", 0) == 0;
    return count;
  }

  // Starts a command line of the machine; its index among the started processes.
  size_t Start(const std::wstring& commandLine) {
    std::wstring line = commandLine;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    apps.push_back(pi);
    return apps.size() - 1;
  }

  std::unique_ptr<e2e::QuietRun> run;
  InstallerWindow installer;
  std::vector<PROCESS_INFORMATION> apps;
};

// Before the update's first page the tray program and the instance that runs for updates are
// ended; the user's own instance is left, and the close page asks for it.
TEST_F(RunningAppTest, AnUpdateEndsTheBackgroundInstancesAndLeavesTheUsersOwn) {
  ASSERT_NO_FATAL_FAILURE(InstallOlderRelease());
  const size_t silent = StartApp(L"tarn.exe", L"--update-silent");
  const size_t tray = StartApp(L"tray-app.exe", L"");
  const size_t own = StartApp(L"tarn.exe", L"");
  ASSERT_TRUE(Alive(silent) && Alive(tray) && Alive(own));

  installer.Start();
  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("welcome.htm"); })) << run->RunLog();
  EXPECT_TRUE(WaitUntil([&] { return !Alive(silent) && !Alive(tray); }, 10));
  EXPECT_TRUE(Alive(own));

  ASSERT_TRUE(InstallerWindow::Click("#Next"));
  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("close-applications.htm"); })) << run->RunLog();
  EXPECT_FALSE(InstallerWindow::VisibleElement("#mainapp", InstallerWindow::Main()).empty());
  EXPECT_TRUE(Alive(own));
}

}  // namespace
