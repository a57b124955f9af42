// The interactive installer through the real executable in machines of their own, driven as a
// user drives it: through the kit's automation channel (`winsim ui`), the tray and the pages.
#include "ComIdentifiers.h"
#include "installed_machine.h"
#include "installer_window.h"
#include "quiet_run.h"
#include "Request_CheckForUpdates.h"

#include <winsim/strings.h>
#include <winsim/ui_automation.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace stdfs = std::filesystem;
using e2e::InstallerWindow;
using e2e::WaitUntil;
using nlohmann::json;

namespace {

// A machine whose root path is 200 characters long, as a user's deep profile folder can give.
class LongRoot {
 public:
  LongRoot() {
    const char* old = std::getenv("WINSIM_TEST_ROOT");
    if (old) previous_ = old, hadPrevious_ = true;
    std::string base = (stdfs::temp_directory_path() / "winsim-long").string();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The machine's own folder adds "/<suite>.<test>-<pid>-<n>".
    const size_t own = 1 + std::string(info->test_suite_name()).size() + 1 + std::string(info->name()).size() + 1 +
                       std::to_string(getpid()).size() + 2;
    if (base.size() + 1 + own < 200) base += "/" + std::string(200 - own - base.size() - 1, 'r');
    stdfs::create_directories(base);
    setenv("WINSIM_TEST_ROOT", base.c_str(), 1);
  }
  ~LongRoot() {
    if (hadPrevious_)
      setenv("WINSIM_TEST_ROOT", previous_.c_str(), 1);
    else
      unsetenv("WINSIM_TEST_ROOT");
  }

 private:
  std::string previous_;
  bool hadPrevious_ = false;
};

class InteractiveInstallTest : public ::testing::Test, public InstallerWindow {
 public:
  void SetUp() override { run = std::make_unique<e2e::QuietRun>(); }
  void TearDown() override {
    End();
    run.reset();
  }

  static std::string Tool(const std::string& arguments) { return e2e::QuietRun::Tool(arguments); }
  std::string Log() const { return run->RunLog(); }

  LongRoot longRoot;
  std::unique_ptr<e2e::QuietRun> run;
};

// A run without switches opens its window on the first page; the close button asks whether to go
// on, "no" ends on the interruption page, whose close button ends the run with the cancel's 420
// and leaves no window behind.
TEST_F(InteractiveInstallTest, FirstPageThenTheCloseRoadToTheInterruptionAndOut) {
  const size_t root = run->Host(L"C:\\").size() - std::string("/drive_c").size();
  EXPECT_GE(root, 200u);
  EXPECT_LE(root, 202u);  // the machine counter's digits
  Start();
  ASSERT_TRUE(WaitUntil([] { return FrameShown("welcome.htm"); })) << Windows() << Log();
  const uint64_t main = WindowOf("main.htm");
  Picture(main, "welcome-en");

  ASSERT_TRUE(Click("#close", main));
  ASSERT_TRUE(WaitUntil([] { return WindowOf("popup-continue-installing.htm") != 0; })) << Windows();
  const uint64_t popup = WindowOf("popup-continue-installing.htm");
  Picture(popup, "popup-continue-installing-en");
  ASSERT_TRUE(Click("#no", popup));
  ASSERT_TRUE(WaitUntil([] { return FrameShown("interrupted.htm"); })) << Windows() << Log();
  EXPECT_EQ(WindowOf("popup-continue-installing.htm"), 0u);

  ASSERT_TRUE(Click("#close", main));
  EXPECT_EQ(WaitForExit(), 420) << Log();
  EXPECT_TRUE(Windows().empty()) << Windows();
  const std::string log = Log();
  EXPECT_NE(log.find("Stopping ..."), std::string::npos) << log;
  // The answer that stopped the run is its cancel event.
  EXPECT_EQ(e2e::AnalyticsCancelReason(run->AnalyticsDocuments()), "ui/popup-continue-installing.htm/#no")
      << run->AnalyticsDocuments().dump(1);
}

// The channel does only what a user can, on the real welcome page: in an installation the page's
// style sheet hides NEXT, so it is neither shown nor clicked; while the error popup of a folder
// that cannot be made is open, the main window is disabled and ACCEPT takes no click. Each
// refusal is `winsim ui` failing with its reason, and no installation starts until the popup is
// closed.
TEST_F(InteractiveInstallTest, WhatAUserCannotReachOnTheWelcomePageIsRefusedWithItsReason) {
  Start();
  ASSERT_TRUE(WaitUntil([] { return FrameShown("welcome.htm"); })) << Windows() << Log();
  const uint64_t main = Main();
  const std::string target = " --hwnd " + std::to_string(main);
  EXPECT_FALSE(VisibleElement("#Accept", main).empty());
  const json next = Element("#Next", main);
  ASSERT_FALSE(next.empty());
  EXPECT_FALSE(next.value("visible", true)) << next.dump();
  std::string said = Tool("ui click '#Next'" + target + " 2>&1; echo rc=$?");
  EXPECT_NE(said.find("#Next is not shown"), std::string::npos) << said;
  EXPECT_NE(said.find("rc=1"), std::string::npos) << said;

  // Browse to a folder where the product's folder cannot be made.
  ASSERT_TRUE(Click("#browse-button", main));
  ASSERT_TRUE(WaitUntil([] {
    for (const auto& p : Processes())
      for (const auto& prompt : p.value("prompts", json::array()))
        if (prompt.value("kind", "") == "folder") return true;
    return false;
  }));
  ASSERT_EQ(Tool("ui answer folder 'Z:\\tmp' 2>&1"), "");
  uint64_t popup = 0;
  ASSERT_TRUE(WaitUntil([&] { return (popup = WindowOf("popup-common-error.htm")) != 0; })) << Windows() << Log();
  said = Tool("ui click '#Accept'" + target + " 2>&1; echo rc=$?");
  EXPECT_NE(said.find("is disabled and takes no input"), std::string::npos) << said;
  EXPECT_NE(said.find("is open over it"), std::string::npos) << said;
  EXPECT_NE(said.find("rc=1"), std::string::npos) << said;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(Log().find("Go Install"), std::string::npos) << Log();
  EXPECT_TRUE(FrameShown("welcome.htm"));

  ASSERT_TRUE(Click("#close", popup));
  ASSERT_TRUE(WaitUntil([] { return WindowOf("popup-common-error.htm") == 0; })) << Windows();
  EXPECT_TRUE(Click("#Accept", main));
  EXPECT_TRUE(WaitUntil([&] { return Log().find("Go Install, from page: welcome.htm") != std::string::npos; })) << Log();
}

// A double click on ACCEPT: the first click's installation hides the main window before the
// second click comes, so that one reaches nothing and one installation runs.
TEST_F(InteractiveInstallTest, ADoubleClickOnAcceptStartsOneInstallation) {
  run->ServeModules();
  Start();
  ASSERT_TRUE(WaitUntil([] { return FrameShown("welcome.htm"); })) << Windows() << Log();
  const json click = {{"cmd", "click"}, {"selector", "#Accept"}, {"hwnd", Main()}};
  const json first = winsim::ui::Request(static_cast<int>(Pid()), click, std::chrono::seconds(10));
  const json second = winsim::ui::Request(static_cast<int>(Pid()), click, std::chrono::seconds(10));
  EXPECT_TRUE(first.value("ok", false)) << first.dump();
  EXPECT_FALSE(second.value("ok", true)) << second.dump();
  EXPECT_EQ(WaitForExit(120), 0) << Log();
  const std::string log = Log();
  size_t installs = 0;
  for (size_t at = log.find("Do Install,"); at != std::string::npos; at = log.find("Do Install,", at + 1)) ++installs;
  EXPECT_EQ(installs, 1u) << log;
  EXPECT_EQ(e2e::InstalledProducts(), (std::vector<std::string>{"Tarn-edit 14.0.355.3101", "Tarn-main 14.0.355.3101", "Tarn-ocr 14.0.355.3101"})) << e2e::QuietRun::Tool("products");
}

const std::vector<std::string> kBuildChoice = {"Tarn-edit 14.0.355.3101", "Tarn-main 14.0.355.3101",
                                               "Tarn-ocr 14.0.355.3101"};

// Two clicks on ACCEPT at the same moment, as a double click gives them, in many runs: each run
// starts one installation. The second click is input, which the window's thread takes after the
// step the first one's handler left for it, and a second ACCEPT once the road is taken does
// nothing; each run ends with the build's modules installed.
TEST_F(InteractiveInstallTest, SimultaneousClicksOnAcceptStartOneInstallationInEveryRun) {
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TearDown();
    SetUp();
    run->ServeModules();
    Start();
    ASSERT_TRUE(WaitUntil([] { return FrameShown("welcome.htm"); })) << Windows() << Log();
    const json click = {{"cmd", "click"}, {"selector", "#Accept"}, {"hwnd", Main()}};
    const int pid = static_cast<int>(Pid());
    json answers[2];
    std::thread clicks[2];
    for (int i = 0; i < 2; ++i)
      clicks[i] = std::thread([&answers, &click, pid, i] {
        try {
          answers[i] = winsim::ui::Request(pid, click, std::chrono::seconds(20));
        } catch (const std::exception& e) {
          answers[i] = json{{"ok", false}, {"error", e.what()}};
        }
      });
    for (auto& t : clicks) t.join();
    EXPECT_TRUE(answers[0].value("ok", false) || answers[1].value("ok", false))
        << answers[0].dump() << " " << answers[1].dump();
    ASSERT_EQ(WaitForExit(120), 0) << Log();
    const std::string log = Log();
    size_t installs = 0, threads = 0;
    for (size_t at = log.find("Do Install,"); at != std::string::npos; at = log.find("Do Install,", at + 1)) ++installs;
    for (size_t at = log.find("Start download and install thread"); at != std::string::npos;
         at = log.find("Start download and install thread", at + 1))
      ++threads;
    EXPECT_EQ(installs, 1u) << log;
    EXPECT_EQ(threads, 1u) << log;
    EXPECT_EQ(e2e::InstalledProducts(), kBuildChoice) << e2e::QuietRun::Tool("products");
    if (HasFailure()) break;
  }
}

// A first installation by keyboard alone: Tab goes round the page, Enter on the close button asks
// the question and Escape dismisses it without an answer (the run goes on); Enter on Advanced
// Options opens the custom setup page, Space on its NEXT comes back, and Enter on ACCEPT
// installs the build's modules.
TEST_F(InteractiveInstallTest, AFirstInstallationByKeyboardAlone) {
  run->ServeModules();
  Start();
  ASSERT_TRUE(WaitUntil([] { return FrameShown("welcome.htm"); })) << Windows() << Log();
  const uint64_t main = Main();
  ASSERT_TRUE(TabTo("#close", main));
  ASSERT_TRUE(Key("Enter", main, 500));
  uint64_t question = 0;
  ASSERT_TRUE(WaitUntil([&] { return (question = WindowOf("popup-continue-installing.htm")) != 0; })) << Windows();
  ASSERT_TRUE(Key("Escape", question));
  ASSERT_TRUE(WaitUntil([] { return WindowOf("popup-continue-installing.htm") == 0; })) << Windows() << Log();
  EXPECT_TRUE(FrameShown("welcome.htm"));
  EXPECT_TRUE(Running());

  ASSERT_TRUE(TabTo("#advanced_options", main));
  ASSERT_TRUE(Key("Enter", main));
  ASSERT_TRUE(WaitUntil([] { return FrameShown("custom-setup.htm"); })) << Windows() << Log();
  ASSERT_TRUE(TabTo("#next", main));
  ASSERT_TRUE(Key("Space", main));
  ASSERT_TRUE(WaitUntil([] { return FrameShown("welcome.htm"); })) << Windows() << Log();
  ASSERT_TRUE(TabTo("#Accept", main));
  Picture(main, "welcome-keyboard-en");
  ASSERT_TRUE(Key("Enter", main));
  EXPECT_EQ(WaitForExit(120), 0) << Log();
  EXPECT_EQ(e2e::InstalledProducts(), kBuildChoice) << e2e::QuietRun::Tool("products") << Log();
  e2e::ExpectInstalledMachine(*run);
}

// The user's road to the installation: the welcome page, the custom setup page with the module
// tree changed by clicks, its disk usage page and back, Next to the welcome page again and
// Accept. The main window goes to the tray, whose balloon shows the progress until the run ends.
TEST_F(InteractiveInstallTest, CustomSetupChoicesAreInstalledThroughTheTray) {
  run->ServeModules();
  Start();
  ASSERT_TRUE(WaitUntil([] { return FrameShown("welcome.htm"); })) << Windows() << Log();
  const uint64_t main = WindowOf("main.htm");
  ASSERT_TRUE(Click("#advanced_options", main));
  ASSERT_TRUE(WaitUntil([] { return FrameShown("custom-setup.htm"); })) << Windows() << Log();
  // The build's settings choose main, edit and ocr: edit and ocr go, OCR search comes.
  ASSERT_TRUE(ClickInList("#edit-option", "#dd", main));
  ASSERT_TRUE(ClickInList("#ocr-option", "#dd", main));
  ASSERT_TRUE(ClickInList("#ocr-tess-option", "#dd", main));
  Picture(main, "custom-setup-changed-en");
  ASSERT_TRUE(Click("#disk-usage", main));
  ASSERT_TRUE(WaitUntil([] { return FrameShown("free-disk-space.htm"); })) << Windows() << Log();
  // 110 MB for main and 170 MB for OCR search.
  EXPECT_NE(Text(".required-space-table td", main).find("280 MB"), std::string::npos);
  ASSERT_TRUE(Click("#back", main));
  ASSERT_TRUE(WaitUntil([] { return FrameShown("custom-setup.htm"); })) << Windows() << Log();
  ASSERT_TRUE(Click("#next", main));
  ASSERT_TRUE(WaitUntil([] { return FrameShown("welcome.htm"); })) << Windows() << Log();
  ASSERT_TRUE(Click("#Accept", main));

  ASSERT_TRUE(WaitUntil([] { return WindowOf("popup-silent.htm") != 0; })) << Windows() << Log();
  EXPECT_EQ(WindowOf("main.htm"), 0u) << Windows();
  // One icon a line.
  EXPECT_FALSE(TrayIcons().empty()) << Windows();
  EXPECT_EQ(WaitForExit(120), 0) << Log();
  EXPECT_TRUE(Windows().empty()) << Windows();
  const std::string log = Log();
  EXPECT_NE(log.find("Show Completed view"), std::string::npos) << log;
  EXPECT_EQ(e2e::InstalledProducts(), (std::vector<std::string>{"Tarn-main 14.0.355.3101", "Tarn-ocr-tess 14.0.355.3101"}))
      << e2e::QuietRun::Tool("products") << log;
  e2e::ExpectInstalledMachine(*run);

  // The run's analytics: the interactive mode, the user's clicks on the pages' controls in order
  // (the tree's options are choices, not clicks), and the chosen modules' downloads and installs.
  const json documents = run->AnalyticsDocuments();
  ASSERT_FALSE(documents.empty()) << log;
  EXPECT_EQ(e2e::AnalyticsMode(documents), "install");
  EXPECT_EQ(e2e::AnalyticsClicks(documents),
            (std::vector<std::string>{"Welcome welcome.htm #advanced_options", "CustomOptions custom-setup.htm #disk-usage",
                                      "Disk free-disk-space.htm #back", "CustomOptions custom-setup.htm #next",
                                      "Welcome welcome.htm #Accept"}))
      << documents.dump(1);
  EXPECT_EQ(e2e::AnalyticsEvents(documents),
            "download main success, download ocr-tess success, install main success, install ocr-tess success")
      << documents.dump(1);
  EXPECT_EQ(e2e::AnalyticsInstallerError(documents), "") << documents.dump(1);
  // Every text the run translated has its message id in the catalogues.
  EXPECT_EQ(log.find("tr failed"), std::string::npos) << log;
}

// The Windows Installer command line of each package the run installed, in order.
std::vector<std::string> EngineCommandLines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("]: Options: ");
    if (at == std::string::npos) continue;
    std::string options = line.substr(at + 12);
    while (!options.empty() && (options.back() == '\r' || options.back() == '\n')) options.pop_back();
    lines.push_back(options);
  }
  return lines;
}

// Opening the advanced options and going on without a change is the default road: the same
// modules, features and properties reach Windows Installer, options the page hides for a host
// the machine lacks included.
TEST_F(InteractiveInstallTest, AdvancedOptionsLeftAsTheyAreInstallWhatTheDefaultRoadInstalls) {
  std::vector<std::string> roads[2];
  for (const bool advanced : {false, true}) {
    SCOPED_TRACE(advanced ? "advanced options, next" : "accept");
    TearDown();
    SetUp();
    run->ServeModules();
    Start();
    ASSERT_TRUE(WaitUntil([] { return FrameShown("welcome.htm"); })) << Windows() << Log();
    const uint64_t main = WindowOf("main.htm");
    if (advanced) {
      ASSERT_TRUE(Click("#advanced_options", main));
      ASSERT_TRUE(WaitUntil([] { return FrameShown("custom-setup.htm"); })) << Windows() << Log();
      ASSERT_TRUE(Click("#next", main));
      ASSERT_TRUE(WaitUntil([] { return FrameShown("welcome.htm"); })) << Windows() << Log();
    }
    ASSERT_TRUE(Click("#Accept", main));
    EXPECT_EQ(WaitForExit(120), 0) << Log();
    EXPECT_EQ(e2e::InstalledProducts(), kBuildChoice) << Log();
    roads[advanced] = EngineCommandLines(Log());
  }
  ASSERT_EQ(roads[0].size(), 3u) << Log();
  EXPECT_EQ(roads[1], roads[0]);
}


// What the user does once the installation has gone to the tray, and how the run ends.
struct TrayVariant {
  const char* name;
  // Before the start: the services' scripts.
  std::function<void(const e2e::QuietRun&)> serve;
  // With the progress balloon up.
  std::function<void(InteractiveInstallTest&, uint64_t balloon)> act;
  long exitCode;
  std::vector<std::string> installed;
};

// The main package at a pace that leaves the user time to act during its download (some 16 s).
void ServeSlowMain(const e2e::QuietRun& run) {
  const std::string main = e2e::QuietRun::Package(e2e::QuietRun::PrefixOf("main"));
  e2e::QuietRun::ServeSlowly(main, 16);
  run.ServeModules();
}

// The balloon's close button during the download asks whether to go on in the background.
void CloseAndAnswer(const std::string& answer, uint64_t balloon) {
  ASSERT_TRUE(InstallerWindow::Click("#close", balloon));
  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::WindowOf("popup-continue-in-background.htm") != 0; }))
      << InstallerWindow::Windows();
  const uint64_t popup = InstallerWindow::WindowOf("popup-continue-in-background.htm");
  InstallerWindow::Picture(popup, "popup-continue-in-background-en");
  ASSERT_TRUE(InstallerWindow::Click("#" + answer, popup));
}

// The shown balloon in its error state, or 0.
uint64_t ErrorBalloonNow() {
  const uint64_t balloon = InstallerWindow::WindowOf("popup-silent.htm");
  if (!balloon) return 0;
  for (const auto& body : InstallerWindow::Select("body", balloon))
    if (body.value("attributes", json::object()).value("view-state", "") == "error") return balloon;
  return 0;
}

// The progress balloon turns into the error balloon once a module has failed.
void WaitForErrorBalloon(InteractiveInstallTest& t, uint64_t& balloon) {
  ASSERT_TRUE(WaitUntil([&balloon] { return (balloon = ErrorBalloonNow()) != 0; })) << t.Log();
}

// The error balloon's details page gives the main module's error; its FINISH ends the run.
void ExpectTheMainModulesError(InteractiveInstallTest& t, const std::string& text) {
  uint64_t balloon = 0;
  ASSERT_NO_FATAL_FAILURE(WaitForErrorBalloon(t, balloon));
  ASSERT_TRUE(InstallerWindow::Click("#error-details", balloon));
  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("error-details.html"); }))
      << InstallerWindow::Windows() << t.Log();
  const uint64_t main = InstallerWindow::WindowOf("main.htm");
  EXPECT_NE(InstallerWindow::Text("#main", main).find(text), std::string::npos) << InstallerWindow::Text("#main", main);
  ASSERT_TRUE(InstallerWindow::Click("#next", main));
}

TEST_F(InteractiveInstallTest, TheTrayRoadsOfTheInstallation) {
  const TrayVariant variants[] = {
      {"close, yes: the work goes on", ServeSlowMain,
       [](InteractiveInstallTest&, uint64_t balloon) { CloseAndAnswer("yes", balloon); }, 0, kBuildChoice},
      {"close, no: interrupted with nothing installed", ServeSlowMain,
       [](InteractiveInstallTest& t, uint64_t balloon) {
         CloseAndAnswer("no", balloon);
         ASSERT_TRUE(WaitUntil([] { return WindowOf("popup-interrupted.htm") != 0; })) << Windows() << t.Log();
         const uint64_t interrupted = WindowOf("popup-interrupted.htm");
         Picture(interrupted, "popup-interrupted-en");
         ASSERT_TRUE(Click("#finish", interrupted));
         ASSERT_EQ(t.WaitForExit(120), 420) << t.Log();
         // The run's cancel event is the answer that stopped it; the FINISH after it keeps it.
         EXPECT_EQ(e2e::AnalyticsCancelReason(t.run->AnalyticsDocuments()), "ui/popup-continue-in-background.htm/#no")
             << t.run->AnalyticsDocuments().dump(1);
       },
       420, {}},
      {"close, no while the main module installs: rolled back, nothing left",
       [](const e2e::QuietRun& run) {
         // The variant's answer first: a path's scripts answer in the order they came.
         run.ServeModule("main", "slow/" + e2e::QuietRun::Package(e2e::QuietRun::PrefixOf("main")));
         run.ServeModules();
       },
       [](InteractiveInstallTest& t, uint64_t balloon) {
         ASSERT_TRUE(WaitUntil([&t] { return t.Log().find("Install begin: main") != std::string::npos; }))
             << t.Log();
         CloseAndAnswer("no", balloon);
         ASSERT_TRUE(WaitUntil([] { return WindowOf("popup-interrupted.htm") != 0; })) << Windows() << t.Log();
         ASSERT_TRUE(Click("#finish", WindowOf("popup-interrupted.htm")));
       },
       420, {}},
      {"a main package that ends with a warning: the error balloon, nothing installed",
       [](const e2e::QuietRun& run) {
         // The variant's answer first: a path's scripts answer in the order they came.
         run.ServeModule("main", "warns/" + e2e::QuietRun::Package(e2e::QuietRun::PrefixOf("main")));
         run.ServeModules();
       },
       [](InteractiveInstallTest& t, uint64_t) {
         ExpectTheMainModulesError(t, "A failure scripted by the package (warning).");
       },
       8, {}},
      {"something else at the installer copy's name: the error balloon, nothing installed",
       [](const e2e::QuietRun& run) {
         stdfs::create_directories(
             run.Host(L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\TarnPDFDesktop14.exe"));
         run.ServeModules();
       },
       [](InteractiveInstallTest& t, uint64_t) {
         ExpectTheMainModulesError(t, "The installer could not put its copy in place");
       },
       1620, {}},
      {"404 on main: the error balloon, then try again once it is served",
       [](const e2e::QuietRun&) {
         e2e::QuietRun::Services().Script({{"path", "/x64/module/main"}, {"status", 404}});
       },
       [](InteractiveInstallTest& t, uint64_t) {
         // The failure comes in a balloon of its own.
         uint64_t balloon = 0;
         ASSERT_NO_FATAL_FAILURE(WaitForErrorBalloon(t, balloon));
         EXPECT_NE(Text("#progress-text", balloon).find("Installation Error."), std::string::npos)
             << Text("#progress-text", balloon);
         Picture(balloon, "popup-silent-error-en");
         e2e::QuietRun::Services().Reset();
         t.run->ServeModules();
         ASSERT_TRUE(Click("#try-again", balloon));
       },
       0, kBuildChoice},
      {"404 on main, two tries more: each failure in one balloon, its dialog alone",
       [](const e2e::QuietRun&) {
         e2e::QuietRun::Services().Script({{"path", "/x64/module/main"}, {"status", 404}});
       },
       [](InteractiveInstallTest& t, uint64_t) {
         uint64_t balloon = 0;
         ASSERT_NO_FATAL_FAILURE(WaitForErrorBalloon(t, balloon));
         for (int attempt = 0; attempt < 2; ++attempt) {
           ASSERT_TRUE(Click("#try-again", balloon));
           // The next failure's balloon: its TRY AGAIN not yet clicked.
           ASSERT_TRUE(WaitUntil([&] {
             balloon = ErrorBalloonNow();
             return balloon && Enabled("#try-again", balloon);
           })) << Windows() << t.Log();
         }
         // A balloon's dialog ends with it: no hidden hosts of the earlier ones under this one.
         int hosts = 0, balloons = 0;
         for (const auto& w : Windows()) {
           if (w.value("class", "") == "#32770") ++hosts;
           if (w.value("page", "") == "app://base/ui/popup-silent.htm") ++balloons;
         }
         EXPECT_EQ(hosts, 1) << Windows();
         EXPECT_EQ(balloons, 1) << Windows();
         e2e::QuietRun::Services().Reset();
         t.run->ServeModules();
         ASSERT_TRUE(Click("#try-again", balloon));
       },
       0, kBuildChoice},
      {"404 on main: the error balloon's details link opens the error details page",
       [](const e2e::QuietRun&) {
         e2e::QuietRun::Services().Script({{"path", "/x64/module/main"}, {"status", 404}});
       },
       [](InteractiveInstallTest& t, uint64_t) {
         uint64_t balloon = 0;
         ASSERT_NO_FATAL_FAILURE(WaitForErrorBalloon(t, balloon));
         ASSERT_TRUE(Click("#error-details", balloon));
         ASSERT_TRUE(WaitUntil([] { return FrameShown("error-details.html"); })) << Windows() << t.Log();
         const uint64_t main = WindowOf("main.htm");
         EXPECT_NE(Text("#main", main), "") << t.Log();
         Picture(main, "error-details-en");
         ASSERT_TRUE(Click("#next", main));
       },
       6, {}},
      {"a second start while the first runs ends with 18", ServeSlowMain,
       [](InteractiveInstallTest& t, uint64_t) { EXPECT_EQ(t.run->Run(L""), 18); }, 0, kBuildChoice},
  };
  for (const TrayVariant& v : variants) {
    SCOPED_TRACE(v.name);
    TearDown();
    run = std::make_unique<e2e::QuietRun>();
    v.serve(*run);
    Start();
    ASSERT_TRUE(WaitUntil([] { return FrameShown("welcome.htm"); })) << Windows() << Log();
    ASSERT_TRUE(Click("#Accept", WindowOf("main.htm")));
    ASSERT_TRUE(WaitUntil([] { return WindowOf("popup-silent.htm") != 0; })) << Windows() << Log();
    v.act(*this, WindowOf("popup-silent.htm"));
    EXPECT_EQ(WaitForExit(120), v.exitCode) << Log();
    EXPECT_TRUE(Windows().empty()) << Windows();
    EXPECT_EQ(e2e::InstalledProducts(), v.installed) << Tool("products") << Log();
    // A first installation that ended without its main module leaves nothing of the product.
    if (v.installed.empty()) {
      EXPECT_EQ(e2e::ProductLeftovers(*run), std::vector<std::string>{}) << Log();
    }
  }
}

}  // namespace

// A module missing on the server and one that Windows Installer fails, as the error balloon and
// its details page tell them in the user's language.
TEST_F(InteractiveInstallTest, TheErrorsOfAMissingAndAFailedModuleInGermanAndJapanese) {
  const std::string ocr = e2e::QuietRun::Package(e2e::QuietRun::PrefixOf("ocr"));
  // A package that Windows Installer ends with 1603, under the ocr module's name.
  const stdfs::path failing = stdfs::path(e2e::QuietRun::ServedRoot()) / "fails-ocr" / ocr;
  stdfs::create_directories(failing.parent_path());
  stdfs::copy_file(std::string(WINSIM_FIXTURES_DIR) + "/fails-1603.msi", failing,
                   stdfs::copy_options::overwrite_existing);
  struct Language {
    const char* code;
    const char* download;  // what the missing package's text says
    const char* install;   // how the Windows Installer error begins
  };
  const Language languages[] = {{"de", "Das Installationspaket konnte nicht heruntergeladen werden.", "MSI-Fehler 1603: "},
                                {"ja", "インストール パッケージをダウンロードできませんでした。", "MSI エラー 1603: "}};
  for (const Language& language : languages) {
    SCOPED_TRACE(language.code);
    TearDown();
    run = std::make_unique<e2e::QuietRun>();
    e2e::QuietRun::Services().Script({{"path", "/x64/module/edit"}, {"status", 404}});
    run->ServeModule("ocr", "fails-ocr/" + ocr);
    for (const char* module : {"main", "ocr-tess"})
      run->ServeModule(module, e2e::QuietRun::Package(e2e::QuietRun::PrefixOf(module)));
    const std::wstring code = winsim::FromUtf8(language.code);
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Tarn PDF Desktop 14", L"locale", REG_SZ, code.c_str(),
                              static_cast<DWORD>((code.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    Start();
    ASSERT_TRUE(WaitUntil([] { return FrameShown("welcome.htm"); })) << Windows() << Log();
    ASSERT_TRUE(Click("#Accept", WindowOf("main.htm")));
    // The run's end: every module tried, the error balloon shown again.
    ASSERT_TRUE(WaitUntil([this] { return Log().find("Show Progress view ...") != std::string::npos; }, 120)) << Log();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the earlier balloon closes
    uint64_t balloon = 0;
    ASSERT_NO_FATAL_FAILURE(WaitForErrorBalloon(*this, balloon));
    Picture(balloon, std::string("popup-silent-error-") + language.code);
    ASSERT_TRUE(Click("#error-details", balloon));
    ASSERT_TRUE(WaitUntil([] { return FrameShown("error-details.html"); })) << Windows() << Log();
    const uint64_t main = WindowOf("main.htm");
    EXPECT_NE(Text("#edit", main).find(language.download), std::string::npos) << Text("#edit", main);
    EXPECT_EQ(Text("#ocr", main).rfind(language.install, 0), 0u) << Text("#ocr", main);
    Picture(main, std::string("error-details-") + language.code);
    ASSERT_TRUE(Click("#next", main));
    WaitForExit(120);
    EXPECT_TRUE(Windows().empty()) << Windows();
  }
}

// The interrupted page's own button ends the run as well, and the partner's library that the
// start-up loaded to ask for offers is gone with it.
TEST_F(InteractiveInstallTest, FinishOnTheInterruptedPageEndsTheRunAndTakesThePartnersLibraryAway) {
  Start();
  ASSERT_TRUE(WaitUntil([] { return FrameShown("welcome.htm"); })) << Windows() << Log();
  const uint64_t main = WindowOf("main.htm");
  ASSERT_TRUE(Click("#close", main));
  ASSERT_TRUE(WaitUntil([] { return WindowOf("popup-continue-installing.htm") != 0; })) << Windows();
  ASSERT_TRUE(Click("#no", WindowOf("popup-continue-installing.htm")));
  ASSERT_TRUE(WaitUntil([] { return FrameShown("interrupted.htm"); })) << Windows() << Log();
  Picture(main, "interrupted-en");
  ASSERT_TRUE(Click("#finish", main));
  EXPECT_EQ(WaitForExit(), 420) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("src:interrupted.htm #finish"), std::string::npos) << log;
  EXPECT_NE(log.find("Init Offer ..."), std::string::npos) << log;
  EXPECT_NE(log.find("CheckSignature of RevorSDK.dll"), std::string::npos) << log;
  EXPECT_FALSE(stdfs::exists(run->Host(L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\RevorSDK")));
}

// The custom setup page's language drop-down changes every text of the page at once, the units
// of the space figures among them.
TEST_F(InteractiveInstallTest, TheSpaceFiguresOfTheCustomPageFollowTheChosenLanguage) {
  const struct {
    int lcid;             // of the machine
    const char* choice;   // the drop-down's option
    const char* heading;  // of the required space, in the chosen language
    const char* unit;     // of both figures' megabytes and gigabytes, in the chosen language
    const char* giga;
  } rows[] = {
      {1036, "8", "Потрібно", " МБ", " ГБ"},
      {1049, "1", "Espace requis", " Mo", " Go"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.choice);
    TearDown();
    run = std::make_unique<e2e::QuietRun>(json{{"locale", {{"user", row.lcid}, {"system", row.lcid}, {"ui", row.lcid}}}});
    Start();
    ASSERT_TRUE(WaitUntil([] { return FrameShown("welcome.htm"); })) << Windows() << Log();
    ASSERT_TRUE(Click("#advanced_options", Main()));
    ASSERT_TRUE(WaitUntil([] { return FrameShown("custom-setup.htm"); })) << Windows() << Log();
    ASSERT_TRUE(Click("#language-select", Main()));
    ASSERT_TRUE(Click(std::string("#language-select option[value=\"") + row.choice + "\"]", Main()));
    ASSERT_TRUE(WaitUntil([&] { return Text(".space-info", Main()).find(row.heading) != std::string::npos; }, 10))
        << Text(".space-info", Main());
    // The build's settings choose main, edit and ocr: 213 MB.
    EXPECT_EQ(Text("#required-space-size", Main()), std::string("213") + row.unit + "\n");
    const std::string available = Text("#available-space-size", Main());
    EXPECT_TRUE(available.find(row.unit) != std::string::npos || available.find(row.giga) != std::string::npos)
        << available;
    Picture(Main(), std::string("custom-setup-language-") + row.choice);
  }
}

// What a run can leave on the machine: every file and folder of drive C with each file's size,
// each registry key and value in both views, and the scheduled tasks, one line each. Left out:
// the run's logs and the analytics it queued beside them (the run's own record), and what every
// start writes whatever its road (the language the pages were shown in, the access rights of
// the COM server's application id).
std::set<std::string> MachineState(const e2e::QuietRun& run) {
  std::set<std::string> lines;
  const stdfs::path drive = run.Host(L"C:\\");
  const stdfs::path logs = run.Host(L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\logs");
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(drive, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const stdfs::path path = it->path();
    if (path == logs) it.disable_recursion_pending();
    // The logs' folder and the folders that hold it.
    if (path == logs || logs.string().rfind(path.string() + "/", 0) == 0) continue;
    lines.insert("file " + path.lexically_relative(drive).generic_string() +
                 (it->is_regular_file() ? " " + std::to_string(it->file_size()) : ""));
  }
  const std::string appId = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\AppID\\" + winsim::ToUtf8(INSTALLER_COM_APPID_TEXT);
  const std::string userKey = "HKEY_CURRENT_USER\\Software\\Tarn PDF Desktop 14";
  for (const char* query : {"reg query HKLM /s /reg:64", "reg query HKLM /s /reg:32", "reg query HKCU /s"}) {
    std::istringstream in(e2e::QuietRun::Tool(query));
    std::string key;
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      const bool value = line.rfind("    ", 0) == 0;
      if (!value) key = line;
      std::string entry = key + (value ? ": " + line.substr(line.find_first_not_of(' ')) : "");
      if (entry.rfind(appId, 0) == 0 || entry == userKey || entry.rfind(userKey + ": locale ", 0) == 0) continue;
      lines.insert(std::string(query).substr(10) + " " + entry);
    }
  }
  std::istringstream tasks(e2e::QuietRun::Tool("tasks"));
  for (std::string line; std::getline(tasks, line);)
    if (!line.empty()) lines.insert("task " + line);
  return lines;
}

// The lines of one state that the other lacks.
std::string Missing(const std::set<std::string>& from, const std::set<std::string>& in) {
  std::string out;
  for (const std::string& line : from)
    if (!in.count(line)) out += line + "\n";
  return out;
}

// A first installation closed on any page before ACCEPT, with NO to going on and then FINISH,
// ends with the cancel's 420 and leaves the machine as it found it.
TEST_F(InteractiveInstallTest, ACancelBeforeAcceptLeavesTheMachineAsItWas) {
  const struct {
    const char* page;                  // closed on
    std::vector<const char*> clicks;   // from the welcome page, each waited for by its page
    std::vector<const char*> pages;
    const char* partner;               // the partner library's fixture, for the offer's consent page
  } rows[] = {
      {"welcome.htm", {}, {}, nullptr},
      {"custom-setup.htm", {"#advanced_options"}, {"custom-setup.htm"}, nullptr},
      {"proxy.htm", {"#advanced_options", "#proxy-settings"}, {"custom-setup.htm", "proxy.htm"}, nullptr},
      {"free-disk-space.htm", {"#advanced_options", "#disk-usage"}, {"custom-setup.htm", "free-disk-space.htm"}, nullptr},
      {"optional-offer-consent.htm", {"#Accept"}, {"optional-offer-consent.htm"}, "eligible.json"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.page);
    TearDown();
    run = std::make_unique<e2e::QuietRun>(
        row.partner ? json{{"partner_sdk", {{"fixture", std::string(PARTNER_FIXTURES_DIR) + "/" + row.partner}}}}
                    : json::object());
    run->ServeModules();
    const std::set<std::string> before = MachineState(*run);
    Start();
    ASSERT_TRUE(WaitUntil([] { return FrameShown("welcome.htm"); })) << Windows() << Log();
    for (size_t i = 0; i < row.clicks.size(); ++i) {
      ASSERT_TRUE(Click(row.clicks[i], Main())) << row.clicks[i];
      ASSERT_TRUE(WaitUntil([&] { return FrameShown(row.pages[i]); })) << row.pages[i] << Log();
    }
    ASSERT_TRUE(Click("#close", Main()));
    ASSERT_TRUE(WaitUntil([] { return WindowOf("popup-continue-installing.htm") != 0; })) << Windows() << Log();
    ASSERT_TRUE(Click("#no", WindowOf("popup-continue-installing.htm")));
    ASSERT_TRUE(WaitUntil([] { return FrameShown("interrupted.htm"); })) << Windows() << Log();
    ASSERT_TRUE(Click("#finish", Main()));
    EXPECT_EQ(WaitForExit(), 420) << Log();
    const std::set<std::string> after = MachineState(*run);
    EXPECT_EQ(Missing(after, before), "") << "left by the run";
    EXPECT_EQ(Missing(before, after), "") << "taken by the run";
    EXPECT_EQ(e2e::ProductLeftovers(*run), std::vector<std::string>{});
  }
}

// Another process holds the update mutex (a scheduled check, a self-update's copy): the user's
// Accept installs all the same, and the run only notes it.
TEST_F(InteractiveInstallTest, AcceptInstallsWhileAnotherProcessHoldsTheUpdateMutex) {
  run->ServeModules();
  Start();
  ASSERT_TRUE(WaitUntil([] { return FrameShown("welcome.htm"); })) << Windows() << Log();
  HANDLE held = CreateMutexW(nullptr, TRUE, L"TarnPDFDesktop14 Installer Update Mutex");
  ASSERT_NE(held, nullptr);
  ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  ASSERT_TRUE(Click("#Accept", WindowOf("main.htm")));
  EXPECT_EQ(WaitForExit(120), 0) << Windows() << Log();
  ReleaseMutex(held);
  CloseHandle(held);
  const std::string log = Log();
  EXPECT_NE(log.find("Update already run, the installation goes on"), std::string::npos) << log;
  EXPECT_NE(log.find("Show Completed view"), std::string::npos) << log;
  EXPECT_EQ(e2e::InstalledProducts(), kBuildChoice) << e2e::QuietRun::Tool("products") << log;
}

namespace {

// The value of the balloon's bar; -1 while it has none.
double BalloonBar() {
  const uint64_t balloon = InstallerWindow::WindowOf("popup-silent.htm");
  if (!balloon) return -1;
  const json bar = InstallerWindow::Element("#progress", balloon);
  return bar.contains("value") && bar["value"].is_number() ? bar["value"].get<double>() : -1;
}

}  // namespace

// The installation balloon's bar follows a slowed download in the languages whose labels wrap,
// pictured at two points of it.
TEST_F(InteractiveInstallTest, TheBalloonsBarFollowsTheDownloadInGermanAndJapanese) {
  for (const auto& [lcid, language] : {std::pair<int, const char*>{1031, "de"}, {1041, "ja"}}) {
    SCOPED_TRACE(language);
    TearDown();
    run = std::make_unique<e2e::QuietRun>(json{{"locale", {{"user", lcid}, {"system", lcid}, {"ui", lcid}}}});
    ServeSlowMain(*run);
    Start();
    ASSERT_TRUE(WaitUntil([] { return FrameShown("welcome.htm"); })) << Windows() << Log();
    ASSERT_TRUE(Click("#Accept", WindowOf("main.htm")));
    ASSERT_TRUE(WaitUntil([] { return WindowOf("popup-silent.htm") != 0; })) << Windows() << Log();
    double first = -1, second = -1;
    ASSERT_TRUE(WaitUntil([&first] { return (first = BalloonBar()) >= 5; })) << Windows() << Log();
    Picture(WindowOf("popup-silent.htm"), std::string("popup-silent-download-first-") + language);
    ASSERT_TRUE(WaitUntil([&] { return (second = BalloonBar()) >= first + 20; })) << first << Log();
    Picture(WindowOf("popup-silent.htm"), std::string("popup-silent-download-second-") + language);
    EXPECT_GT(second, first);
    EXPECT_EQ(WaitForExit(180), 0) << Log();
  }
}

// The tray icon's test: the window's close puts the run in the tray (the question still comes),
// and a click on the icon brings the window back and takes the icon away.
TEST_F(InteractiveInstallTest, TheTrayIconTestHidesTheWindowAndTheIconsClickRestoresIt) {
  Start(L"/tray-icon-test");
  ASSERT_TRUE(WaitUntil([] { return FrameShown("welcome.htm"); })) << Windows() << Log();
  ASSERT_TRUE(Click("#close", WindowOf("main.htm")));
  ASSERT_TRUE(WaitUntil([] { return WindowOf("popup-continue-installing.htm") != 0; })) << Windows() << Log();
  EXPECT_EQ(WindowOf("main.htm"), 0u) << Windows();
  EXPECT_FALSE(TrayIcons().empty()) << Windows();
  ASSERT_TRUE(Click("#yes", WindowOf("popup-continue-installing.htm")));
  ASSERT_TRUE(WaitUntil([] { return WindowOf("popup-continue-installing.htm") == 0; })) << Windows();
  EXPECT_EQ(WindowOf("main.htm"), 0u) << Windows();

  ASSERT_TRUE(ClickTray("left"));
  ASSERT_TRUE(WaitUntil([] { return WindowOf("main.htm") != 0; }, 10)) << Windows() << Log();
  EXPECT_TRUE(WaitUntil([] { return TrayIcons().empty(); }, 10)) << TrayIcons();
  EXPECT_TRUE(FrameShown("welcome.htm"));
  // The close road then goes on as usual.
  ASSERT_TRUE(Click("#close", WindowOf("main.htm")));
  ASSERT_TRUE(WaitUntil([] { return WindowOf("popup-continue-installing.htm") != 0; })) << Windows();
  ASSERT_TRUE(Click("#no", WindowOf("popup-continue-installing.htm")));
  ASSERT_TRUE(WaitUntil([] { return FrameShown("interrupted.htm"); })) << Windows() << Log();
  ASSERT_TRUE(Click("#finish", WindowOf("main.htm")));
  EXPECT_EQ(WaitForExit(), 420) << Log();
  // The test's notification is shown as it is: no message id for the catalogues to lack.
  const std::string log = Log();
  EXPECT_EQ(log.find("tr failed"), std::string::npos) << log;
}

// A start without switches that ends before its update check would ask for the location (the
// check is switched off, and another instance runs) asks the geo-IP service nothing; one whose
// check runs asks it once, beside the update service. Either ends as a second instance does.
TEST(InteractiveStartTest, OnlyTheUpdateCheckOfAStartAsksTheGeoIpService) {
  struct Row {
    const char* what;
    DWORD noUpdate;
    std::vector<std::string> asked;  // the two services' paths, in the order they were asked
  } rows[] = {
      {"update check switched off", 1, {}},
      {"update check made", 0, {"/api/v1/products/info", "/ipservice.asmx"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    e2e::QuietRun run(e2e::QuietRun::AnsweringUpdateService());
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14\\Installation", 0, nullptr, 0,
                              KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, L"NoUpdate", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&row.noUpdate), sizeof row.noUpdate);
    RegCloseKey(key);
    HANDLE running = CreateMutexW(nullptr, TRUE, L"TarnPDFDesktop14 Installer Mutex");
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(run.Run(L""), 18) << run.RunLog();
    CloseHandle(running);
    std::vector<std::string> asked;
    for (const auto& request : e2e::QuietRun::Services().Requests()) {
      const std::string path = request.value("path", "");
      if (path == "/ipservice.asmx" || path == "/api/v1/products/info") asked.push_back(path);
    }
    std::sort(asked.begin(), asked.end());  // asked at the same time, either may come first
    EXPECT_EQ(asked, row.asked) << e2e::QuietRun::Services().Requests().dump(1) << run.RunLog();
    EXPECT_EQ(run.RunLog().find("empty geo location info"), std::string::npos) << run.RunLog();
  }
}

// The location is no input of the update check: a geo-IP service that answers late holds up
// neither the check nor the first page, which is shown while the lookup is still on its way.
TEST(InteractiveStartTest, TheFirstPageDoesNotWaitForTheLocation) {
  e2e::QuietRun run(e2e::QuietRun::AnsweringUpdateService());
  e2e::QuietRun::Services().Script({{"path", "/ipservice.asmx"}, {"delay_ms", 45000}});
  InstallerWindow window;
  window.Start();
  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("welcome.htm"); }, 30)) << run.RunLog();
  EXPECT_EQ(e2e::QuietRun::Services().RequestsTo("/api/v1/products/info").size(), 1u);
  EXPECT_EQ(e2e::QuietRun::Services().RequestsTo("/ipservice.asmx").size(), 1u);
  window.End();
}
