// Repair and removal of an installed product through the real executable, started from the
// uninstall entry's UninstallString as Programs and Features starts it, and driven through the
// kit's automation channel (`winsim ui`) as a user drives it.
#include "quiet_run.h"

#include <winsim/registry.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace stdfs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kEntry = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarn PDF Desktop 14";
const std::wstring kApp = L"C:\\Program Files\\Tarn PDF Desktop 14\\tarn.exe";

bool WaitUntil(const std::function<bool()>& done, int seconds = 90) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

class InteractiveMaintenanceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    run = std::make_unique<e2e::QuietRun>();
    run->ServeModules();
    ASSERT_EQ(run->Run(L"/quiet"), 0) << run->RunLog();
    const std::wstring language = winsim::FromUtf8(GetParam());
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Tarn PDF Desktop 14", L"locale", REG_SZ, language.c_str(),
                    static_cast<DWORD>((language.size() + 1) * sizeof(wchar_t)));
  }
  void TearDown() override {
    if (process.hProcess) {
      if (WaitForSingleObject(process.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
      CloseHandle(process.hProcess);
      CloseHandle(process.hThread);
    }
    run.reset();
  }

  // A value of the uninstall entry as `winsim reg query` prints it.
  static std::string EntryValue(const std::string& name) {
    const std::string out = e2e::QuietRun::Tool("reg query \"" + kEntry + "\" /v " + name + " /reg:32");
    const std::string marker = "REG_SZ    ";
    const size_t at = out.find(marker);
    if (at == std::string::npos) return std::string();
    std::string value = out.substr(at + marker.size());
    return value.substr(0, value.find('\n'));
  }

  void Start(const std::string& commandLine) {
    std::wstring line = winsim::FromUtf8(commandLine);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &process));
  }
  long WaitForExit(int seconds = 60) {
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(seconds) * 1000) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    return static_cast<long>(code);
  }

  static json Ui(const std::string& arguments) {
    const std::string out = e2e::QuietRun::Tool("ui " + arguments);
    try {
      return json::parse(out);
    } catch (...) {
      return json{{"ok", false}, {"raw", out}};
    }
  }
  static json Windows() { return Ui("list").value("windows", json::array()); }
  static uint64_t WindowOf(const std::string& page) {
    for (const auto& w : Windows())
      if (w.value("visible", false) && w.value("page", "") == "app://base/ui/" + page) return w.value("hwnd", 0ull);
    return 0;
  }
  static bool FrameShown(const std::string& page) {
    const uint64_t main = WindowOf("main.htm");
    if (!main) return false;
    const std::string out = e2e::QuietRun::Tool("ui select \"frame[src='" + page + "']\" --hwnd " + std::to_string(main));
    return out.find("\"visible\":true") != std::string::npos;
  }
  static std::string Select(const std::string& selector, uint64_t hwnd) {
    return e2e::QuietRun::Tool("ui select '" + selector + "' --hwnd " + std::to_string(hwnd));
  }
  static bool Click(const std::string& selector, uint64_t hwnd) {
    const std::string out = e2e::QuietRun::Tool("ui click '" + selector + "' --hwnd " + std::to_string(hwnd));
    return out.find("error") == std::string::npos && out.find("\"ok\":false") == std::string::npos;
  }
  void Picture(uint64_t hwnd, const std::string& name) const {
    stdfs::create_directories(INTERACTIVE_PNG_DIR);
    Ui("png " + std::string(INTERACTIVE_PNG_DIR) + "/" + name + "-" + GetParam() + ".png --hwnd " +
       std::to_string(hwnd));
  }
  std::string Log() const { return run->RunLog(); }

  std::unique_ptr<e2e::QuietRun> run;
  PROCESS_INFORMATION process{};
};

TEST_P(InteractiveMaintenanceTest, RepairBringsBackADeletedFileOfTheMainModule) {
  ASSERT_TRUE(stdfs::remove(run->Host(kApp)));
  Start(EntryValue("UninstallString"));
  ASSERT_TRUE(WaitUntil([] { return FrameShown("uninstall-welcome.htm"); })) << Windows() << Log();
  const uint64_t main = WindowOf("main.htm");
  Picture(main, "uninstall-welcome");
  ASSERT_TRUE(Click("#repair", main));
  // The progress page is up for as long as the packages take.
  if (WaitUntil([] { return FrameShown("repairing.htm"); }, 5)) Picture(main, "repairing");
  ASSERT_TRUE(WaitUntil([] { return FrameShown("repairing-finished.htm"); })) << Windows() << Log();
  Picture(main, "repairing-finished");
  EXPECT_TRUE(stdfs::exists(run->Host(kApp))) << Log();
  EXPECT_NE(e2e::QuietRun::Tool("products").find("Tarn-main"), std::string::npos);
  ASSERT_TRUE(Click("#run", main));
  EXPECT_EQ(WaitForExit(), 0) << Log();
}

TEST_P(InteractiveMaintenanceTest, RemovalFromTheUninstallEntryLeavesNothingOfTheProduct) {
  Start(EntryValue("UninstallString"));
  ASSERT_TRUE(WaitUntil([] { return FrameShown("uninstall-welcome.htm"); })) << Windows() << Log();
  const uint64_t main = WindowOf("main.htm");
  ASSERT_TRUE(Click("#remove", main));
  ASSERT_TRUE(WaitUntil([] { return FrameShown("uninstall-offer.htm"); })) << Windows() << Log();
  Picture(main, "uninstall-offer");
  ASSERT_TRUE(Click("#next", main));
  if (WaitUntil([] { return FrameShown("removing.htm"); }, 5)) Picture(main, "removing");
  ASSERT_TRUE(WaitUntil([] { return FrameShown("removing-finished.htm"); })) << Windows() << Log();
  Picture(main, "removing-finished");
  EXPECT_EQ(e2e::QuietRun::Tool("products").find("Tarn-"), std::string::npos) << e2e::QuietRun::Tool("products");
  EXPECT_EQ(EntryValue("UninstallString"), "");
  EXPECT_EQ(e2e::QuietRun::Tool("tasks").find("Installer updater"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(run->Host(L"C:\\Users\\Public\\Desktop\\Tarn PDF Desktop 14.lnk")));
  ASSERT_TRUE(Click("#finish", main));
  EXPECT_EQ(WaitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Languages, InteractiveMaintenanceTest, ::testing::Values("en", "de"));

}  // namespace
