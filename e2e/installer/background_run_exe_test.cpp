// The installation running in the background of the real installer, in a new machine against the
// fake services: the tray balloon minimised and brought back by the tray icon.
#include "installer_window.h"

using e2e::InstallerWindow;
using e2e::QuietRun;
using e2e::WaitUntil;
using nlohmann::json;

namespace {

const char kBalloon[] = "popup-silent.htm";

class BackgroundRunExeTest : public ::testing::Test {
 protected:
  void SetUp() override { run = std::make_unique<QuietRun>(); }
  void TearDown() override {
    window.End();
    run.reset();
  }

  // The main package comes in some 20 s, so that the run can be handled while it downloads.
  void ServeSlowly() const {
    const std::string main = QuietRun::Package(QuietRun::PrefixOf("main"));
    QuietRun::ServeSlowly(main, 20);
    run->ServeModules();
  }

  // Welcome, then ACCEPT: the main window goes and the balloon shows the run.
  uint64_t Install() {
    window.Start();
    EXPECT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("welcome.htm"); })) << Log();
    EXPECT_TRUE(InstallerWindow::Click("#Accept", InstallerWindow::Main()));
    uint64_t balloon = 0;
    EXPECT_TRUE(WaitUntil([&] { return (balloon = InstallerWindow::WindowOf(kBalloon)) != 0; })) << Log();
    EXPECT_EQ(InstallerWindow::Main(), 0u);
    return balloon;
  }

  static bool MainInstalled() { return QuietRun::Tool("products").find("Tarn-main") != std::string::npos; }
  std::string Log() const { return run->RunLog(); }

  std::unique_ptr<QuietRun> run;
  InstallerWindow window;
};

}  // namespace

// The balloon minimised leaves the tray icon, whose right button does nothing and whose left
// button brings a new balloon; the installation goes on to its end.
TEST_F(BackgroundRunExeTest, TheTrayIconBringsTheMinimisedBalloonBack) {
  ServeSlowly();
  const uint64_t first = Install();
  InstallerWindow::Picture(first, "balloon-progress-en");
  ASSERT_TRUE(InstallerWindow::Click(".minimize-btn", first));
  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::WindowOf(kBalloon) == 0; })) << InstallerWindow::Windows();
  ASSERT_FALSE(InstallerWindow::TrayIcons().empty());
  ASSERT_TRUE(InstallerWindow::ClickTray("right"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(InstallerWindow::WindowOf(kBalloon), 0u) << "the right button does nothing";
  ASSERT_TRUE(InstallerWindow::ClickTray());
  uint64_t balloon = 0;
  ASSERT_TRUE(WaitUntil([&] { return (balloon = InstallerWindow::WindowOf(kBalloon)) != 0; })) << Log();

  // A click while the balloon is up brings it forward and makes no second one.
  ASSERT_TRUE(InstallerWindow::ClickTray());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  size_t balloons = 0;
  for (const auto& w : InstallerWindow::Windows())
    if (w.value("page", "") == std::string("app://base/ui/") + kBalloon) ++balloons;
  EXPECT_EQ(balloons, 1u) << InstallerWindow::Windows();
  EXPECT_EQ(window.WaitForExit(180), 0) << Log() << run->DownloadedPackages();
  EXPECT_TRUE(MainInstalled()) << Log();
}
