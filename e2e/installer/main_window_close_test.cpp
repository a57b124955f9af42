// The main window's close road through the real executable: what a "no" to its question stops.
#include "installed_machine.h"
#include "installer_window.h"
#include "quiet_run.h"

#include <winsim/strings.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace stdfs = std::filesystem;

namespace {

using e2e::InstallerWindow;
using e2e::QuietRun;
using e2e::WaitUntil;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Tool(const std::string& arguments) { return QuietRun::Tool(arguments); }

// A value of the uninstall entry as `winsim reg query` prints it.
std::string EntryValue(const std::string& name) {
  const std::string out = Tool(
      "reg query \"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarn PDF Desktop 14\" /v " + name +
      " /reg:32");
  const std::string marker = "REG_SZ    ";
  const size_t at = out.find(marker);
  if (at == std::string::npos) return std::string();
  std::string value = out.substr(at + marker.size());
  return value.substr(0, value.find('\n'));
}

// The value of the shown page's bar; -1 while it has none.
double Progress() {
  const nlohmann::json bar = InstallerWindow::Element("#progress", InstallerWindow::Main());
  return bar.contains("value") && bar["value"].is_number() ? bar["value"].get<double>() : -1;
}

// The page bodies of the main window that carry the dimming overlay.
int DimmedPages() {
  const nlohmann::json reply =
      InstallerWindow::Raw({{"cmd", "select"}, {"selector", "body"}, {"hwnd", InstallerWindow::Main()}});
  int dimmed = 0;
  for (const auto& body : reply.value("elements", nlohmann::json::array()))
    if (body.value("attributes", nlohmann::json::object()).value("overlay", "") == "true") ++dimmed;
  return dimmed;
}

class MainWindowCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run = std::make_unique<QuietRun>();
    run->ServeModules();
    ASSERT_EQ(run->Run(L"/quiet"), 0) << run->RunLog();
  }
  void TearDown() override {
    if (process.hProcess) {
      if (WaitForSingleObject(process.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
      WaitForSingleObject(process.hProcess, 10000);
      CloseHandle(process.hProcess);
      CloseHandle(process.hThread);
    }
    run.reset();
  }
  // The entry's command line, started as Programs and Features starts it.
  void StartFromEntry(const std::string& value) {
    std::wstring line = winsim::FromUtf8(EntryValue(value));
    ASSERT_FALSE(line.empty()) << value;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &process));
  }

  std::unique_ptr<QuietRun> run;
  PROCESS_INFORMATION process{};
};

// Leaving a change of the installation through the window's close button, and saying no to going
// on, stops the change itself: the module that was still downloading is not installed.
TEST_F(MainWindowCloseTest, NoToTheCloseQuestionStopsAChangeOfTheInstallation) {
  const std::string tess = QuietRun::Package(QuietRun::PrefixOf("ocr-tess"));
  // The new module's package comes in some 40 s: the run passes the main module and the question
  // is answered while it downloads, also on a slow machine.
  QuietRun::ServeSlowly(tess, 40);
  ASSERT_NO_FATAL_FAILURE(StartFromEntry("ModifyPath"));
  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("custom-setup.htm"); })) << run->RunLog();
  ASSERT_TRUE(InstallerWindow::ClickInList("#ocr-tess-option", "#dd", InstallerWindow::Main()));
  ASSERT_TRUE(InstallerWindow::Click("#next", InstallerWindow::Main()));
  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("modifing.htm"); })) << run->RunLog();
  // Past the main module, while the new module downloads.
  ASSERT_TRUE(WaitUntil([] { return Progress() > 75; }, 30)) << Progress() << run->RunLog();

  ASSERT_TRUE(InstallerWindow::Click(".close-btn", InstallerWindow::Main()));
  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::WindowOf("popup-continue-modifying.htm") != 0; }))
      << InstallerWindow::Windows() << run->RunLog();
  // The pages behind the question are dimmed while it is asked.
  EXPECT_GT(DimmedPages(), 0) << InstallerWindow::Raw({{"cmd", "select"}, {"selector", "body"}, {"hwnd", InstallerWindow::Main()}});
  ASSERT_TRUE(InstallerWindow::Click("#no", InstallerWindow::WindowOf("popup-continue-modifying.htm")));

  ASSERT_TRUE(WaitUntil([this] { return Has(run->RunLog(), "Modify result: "); }, 60)) << run->RunLog();
  EXPECT_TRUE(WaitUntil([] { return DimmedPages() == 0; }, 10));
  const std::string log = run->RunLog();
  // Stopped once: each stop of the page waits up to 3 s for its worker on the window's thread.
  size_t stops = 0;
  for (size_t at = log.find("Stopping current subview ..."); at != std::string::npos;
       at = log.find("Stopping current subview ...", at + 1))
    ++stops;
  EXPECT_EQ(stops, 1u) << log;
  EXPECT_TRUE(Has(log, "Modify result: 420")) << log;
  EXPECT_FALSE(Has(Tool("products"), "Tarn-ocr-tess")) << Tool("products");
  EXPECT_FALSE(stdfs::exists(run->Host(L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\" + winsim::FromUtf8(tess))));
}

// Back from the modification's page nothing is being modified: the start page's close asks to
// exit the setup, and its yes ends the run (through the interrupted page) with that answer as the
// cancel event.
TEST_F(MainWindowCloseTest, BackFromAModificationTheCloseAsksToExitAndYesEndsTheRun) {
  ASSERT_NO_FATAL_FAILURE(StartFromEntry("UninstallString"));
  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("uninstall-welcome.htm"); })) << run->RunLog();
  ASSERT_TRUE(InstallerWindow::Click("#modify", InstallerWindow::Main()));
  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("custom-setup.htm"); })) << run->RunLog();
  ASSERT_TRUE(InstallerWindow::Click("#back", InstallerWindow::Main()));
  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("uninstall-welcome.htm"); })) << run->RunLog();
  InstallerWindow::Picture(InstallerWindow::Main(), "uninstall-welcome-after-back-en");

  ASSERT_TRUE(InstallerWindow::Click(".close-btn", InstallerWindow::Main()));
  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::WindowOf("popup-exit-setup.htm") != 0; }))
      << InstallerWindow::Windows() << run->RunLog();
  EXPECT_EQ(InstallerWindow::WindowOf("popup-continue-modifying.htm"), 0u);
  InstallerWindow::Picture(InstallerWindow::WindowOf("popup-exit-setup.htm"), "popup-exit-setup-placed-en");
  ASSERT_TRUE(InstallerWindow::Click("#yes", InstallerWindow::WindowOf("popup-exit-setup.htm")));
  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("interrupted.htm"); })) << run->RunLog();
  ASSERT_TRUE(InstallerWindow::Click("#finish", InstallerWindow::Main()));
  ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0) << run->RunLog();
  EXPECT_EQ(e2e::AnalyticsCancelReason(run->AnalyticsDocuments()), "ui/popup-exit-setup.htm/#yes")
      << run->AnalyticsDocuments().dump(1);
  EXPECT_TRUE(Has(Tool("products"), "Tarn-main")) << Tool("products");
}

}  // namespace
