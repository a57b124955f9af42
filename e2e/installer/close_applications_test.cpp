// The close-applications page through the real executable in machines of their own: an older
// release of the product is installed and its application runs with a document it has not
// saved; the update's install road stops on the page, which closes the application only as its
// user lets it, and the installation goes on afterwards.
#include "InstallerCopyServices.h"
#include "OptionsImpl.h"
#include "options_stub.h"
#include "installer_window.h"
#include "quiet_run.h"

#include <winsim/msi.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace stdfs = std::filesystem;
using nlohmann::json;

namespace {

const std::wstring kAppFolder = L"C:\\Program Files\\Tarn PDF Desktop 14\\";

using e2e::InstallerWindow;
using e2e::WaitUntil;

class CloseApplicationsTest : public ::testing::Test, protected InstallerWindow {
 protected:
  void SetUp() override {
    run = std::make_unique<e2e::QuietRun>();
    run->ServeModules();
    // The older release, as an earlier installation left it.
    const std::wstring old = L"C:\\Old\\tarn-desktop14-startup-14.0.300.1-x64.msi";
    stdfs::create_directories(stdfs::path(run->Host(old)).parent_path());
    stdfs::copy_file(std::string(WINSIM_FIXTURES_DIR) + "/main-features-14.0.300.1-x64.msi", run->Host(old));
    MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    ASSERT_EQ(MsiInstallProductW(old.c_str(), L""), static_cast<UINT>(ERROR_SUCCESS));
  }
  void TearDown() override {
    End();
    app.End();
    run.reset();
  }

  // The product's application, once it serves its object.
  void StartApp(const std::wstring& switches) {
    ASSERT_NO_FATAL_FAILURE(app.StartCommand(L"\"" + kAppFolder + L"tarn.exe\" --stay " + switches));
    ASSERT_TRUE(WaitUntil([&] { return Requests().find("running") != std::string::npos; }, 20)) << Requests();
  }
  bool AppAlive() const { return app.Running(); }
  std::string Requests() const { return run->ReadFile(kAppFolder + L"requests.txt"); }
  std::string Products() const { return e2e::QuietRun::Tool("products"); }

  // The run without switches, up to the close page over its update's install road.
  uint64_t ToTheClosePage() {
    Start();
    EXPECT_TRUE(WaitUntil([] { return FrameShown("welcome.htm"); })) << Windows() << run->RunLog();
    const uint64_t main = WindowOf("main.htm");
    EXPECT_TRUE(Click("#Next", main));
    EXPECT_TRUE(WaitUntil([] { return FrameShown("close-applications.htm"); })) << Windows() << run->RunLog();
    return main;
  }

  std::unique_ptr<e2e::QuietRun> run;
  // The installer is the test's own window; the application runs beside it.
  InstallerWindow app;
};

// The application holds unsaved work: its user refuses the careful close and the page stays;
// the next try runs out of time, and only the user's FORCE CLOSE ends it; then the update runs.
TEST_F(CloseApplicationsTest, UnsavedWorkIsClosedByForceOnlyOnTheUsersAnswer) {
  StartApp(L"--unsaved");
  const uint64_t main = ToTheClosePage();
  ASSERT_NE(main, 0u);
  EXPECT_TRUE(Shown("#mainapp", main));
  EXPECT_FALSE(Shown("#creatorapp", main));
  EXPECT_FALSE(Shown("#MSWord", main));
  EXPECT_FALSE(Shown("#back", main));  // an update has no page to go back to
  EXPECT_TRUE(Shown("#header-text[status=install]", main));
  Picture(main, "close-applications-en");

  ASSERT_TRUE(Click("#next", main));
  ASSERT_TRUE(WaitUntil([&] { return Requests().find("StopUserApps carefully") != std::string::npos; }))
      << Requests();
  ASSERT_TRUE(WaitUntil([&] { return !ClosePageWaiting(main); }, 30)) << run->RunLog();
  EXPECT_TRUE(FrameShown("close-applications.htm"));
  EXPECT_TRUE(Shown("#mainapp", main));
  EXPECT_TRUE(AppAlive());
  EXPECT_EQ(Requests().find("force"), std::string::npos) << Requests();

  // Cancelled on the question: the application stays with its document.
  ASSERT_TRUE(Click("#next", main));
  ASSERT_TRUE(WaitUntil([] { return WindowOf("popup-force-close.htm") != 0; })) << Windows() << run->RunLog();
  const uint64_t popup = WindowOf("popup-force-close.htm");
  EXPECT_EQ(FrameGaps(popup, "popup-force-close-en", 0xB3261E), "");
  ASSERT_TRUE(Click("#BtnCancel", popup));
  ASSERT_TRUE(WaitUntil([&] { return !ClosePageWaiting(main) && WindowOf("popup-force-close.htm") == 0; }, 30));
  EXPECT_TRUE(FrameShown("close-applications.htm"));
  EXPECT_TRUE(AppAlive());
  EXPECT_EQ(Requests().find("force"), std::string::npos) << Requests();

  ASSERT_TRUE(Click("#next", main));
  ASSERT_TRUE(WaitUntil([] { return WindowOf("popup-force-close.htm") != 0; })) << Windows() << run->RunLog();
  ASSERT_TRUE(Click("#BtnClose", WindowOf("popup-force-close.htm")));
  ASSERT_TRUE(WaitUntil([&] { return !AppAlive(); }, 30)) << Requests();
  EXPECT_NE(Requests().find("StopUserApps force"), std::string::npos) << Requests();
  // Its object lists the methods it was asked for.
  EXPECT_EQ(run->RunLog().find("method not found"), std::string::npos) << run->RunLog();

  // The update goes on with the application closed.
  EXPECT_TRUE(WaitUntil([&] { return Products().find("14.0.355.3101") != std::string::npos; }, 180))
      << Products() << run->RunLog();
}

// An application version whose object lacks the instance-data and the stop methods: it is not
// asked whether it is hibernated, so it is left running to the close page, and it is not asked
// to close; the installer says so, and the user's FORCE CLOSE ends it; then the update runs.
TEST_F(CloseApplicationsTest, AnApplicationWithoutTheMethodsIsNotAskedAndEndedOnTheUsersAnswer) {
  StartApp(L"--hibernated --lacks=GetAppInstanceData --lacks=StopUserApps");
  const uint64_t main = ToTheClosePage();
  ASSERT_NE(main, 0u);
  EXPECT_TRUE(Shown("#mainapp", main));
  EXPECT_TRUE(AppAlive());
  ASSERT_TRUE(Click("#next", main));
  ASSERT_TRUE(WaitUntil([] { return WindowOf("popup-force-close.htm") != 0; })) << Windows() << run->RunLog();
  const std::string missing = "Failed to stop applications: StopUserApps method not found!";
  EXPECT_NE(run->RunLog().find(missing), std::string::npos) << run->RunLog();
  EXPECT_TRUE(AppAlive());
  ASSERT_TRUE(Click("#BtnClose", WindowOf("popup-force-close.htm")));
  ASSERT_TRUE(WaitUntil([&] { return !AppAlive(); }, 30)) << Requests();
  // The forced request finds no method either.
  const std::string log = run->RunLog();
  const size_t first = log.find(missing);
  EXPECT_NE(first == std::string::npos ? first : log.find(missing, first + 1), std::string::npos) << log;
  EXPECT_EQ(Requests(), "running\r\n");
  EXPECT_TRUE(WaitUntil([&] { return Products().find("14.0.355.3101") != std::string::npos; }, 180))
      << Products() << run->RunLog();
}

// An application that does not close at all: after the user's FORCE CLOSE its processes are ended.
TEST_F(CloseApplicationsTest, AHangingApplicationIsEndedAfterTheForceCloseAnswer) {
  StartApp(L"--hang");
  const uint64_t main = ToTheClosePage();
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(Click("#next", main));
  ASSERT_TRUE(WaitUntil([] { return WindowOf("popup-force-close.htm") != 0; })) << Windows() << run->RunLog();
  EXPECT_TRUE(AppAlive());
  ASSERT_TRUE(Click("#BtnClose", WindowOf("popup-force-close.htm")));
  ASSERT_TRUE(WaitUntil([&] { return !AppAlive(); }, 30)) << Requests();
  EXPECT_NE(Requests().find("StopUserApps force"), std::string::npos) << Requests();
  EXPECT_TRUE(WaitUntil([&] { return Products().find("14.0.355.3101") != std::string::npos; }, 180))
      << Products() << run->RunLog();
}

// An update's run asks the installed copy of the installer, a process of its own, to have the
// application rescan its plug-ins.
TEST_F(CloseApplicationsTest, AnUpdatesRescanIsHandedToTheInstalledCopy) {
  const std::wstring copy = L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\TarnPDFDesktop14.exe";
  stdfs::create_directories(stdfs::path(run->Host(copy)).parent_path());
  stdfs::copy_file(INSTALLER_EXE, run->Host(copy), stdfs::copy_options::overwrite_existing);
  StartApp(L"");
  auto options = std::make_shared<options_test::OptionsStub>();
  options->SetExtraMode(VeldInstaller::Options::ExtraMode_t::AutoUpdate);
  VeldInstaller::Options::OptionsImpl::SetInstance(options);
  VeldInstaller::CallRescanPlugins();
  VeldInstaller::Options::OptionsImpl::SetInstance(nullptr);
  EXPECT_NE(Requests().find("RescanPlugins"), std::string::npos) << Requests() << run->RunLog();
  EXPECT_NE(run->RunLog().find("/call-rescan-plugins"), std::string::npos) << run->RunLog();
  EXPECT_TRUE(AppAlive());
}

}  // namespace
