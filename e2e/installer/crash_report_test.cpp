// A crash of the real installer in machines of their own: an interactive run whose window's
// thread faults asks through the crash report form in English or German, sends what the user
// typed with the dump and the run's log to the bug-tracking service or sends nothing, and ends
// with 1 leaving no window; a quiet run that crashes asks with the system's message box, which
// closes as No when nobody answers it in time.
#include "TelemetryBuildSettings.h"
#include "installed_machine.h"
#include "installer_window.h"
#include "quiet_run.h"

#include <winsim/eventlog.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <thread>

namespace stdfs = std::filesystem;
using nlohmann::json;

namespace {

const std::wstring kDump = L"C:\\Setup\\TarnPDFDesktop14.v.14.0.355.3101.crash.dmp";

using e2e::InstallerWindow;
using e2e::WaitUntil;

json Routes(int lcid) {
  json facts = {{"network",
                 {{"hosts",
                   {{TELEMETRY_BUGTRACKER_HOST, "127.0.0.1:" + std::to_string(e2e::QuietRun::Services().Ports().https)}}}}}};
  if (lcid) facts["locale"] = {{"user", lcid}, {"system", lcid}, {"ui", lcid}};
  return facts;
}

class CrashReportTest : public ::testing::Test, protected InstallerWindow {
 protected:
  void TearDown() override {
    End();
    run_.reset();
  }

  // environment: more variables of the machine's processes.
  void NewMachine(int lcid, const wchar_t* level, const json& environment = json::object()) {
#if defined(__SANITIZE_ADDRESS__)
    // The faults are the crash handler's to take, not the sanitizer's.
    setenv("ASAN_OPTIONS", "handle_segv=0:handle_abort=0", 1);
#endif
    json facts = Routes(lcid);
    if (!environment.empty()) facts["environment"] = environment;
    run_ = std::make_unique<e2e::QuietRun>(facts);
    const std::wstring value = level;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14", L"installer_log_level", REG_SZ,
                              value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

  // A crash report takes longer to end a run than a page does.
  long WaitForExit(int seconds = 90) { return InstallerWindow::WaitForExit(seconds); }
  static std::string Tool(const std::string& arguments) { return e2e::QuietRun::Tool(arguments); }

  // Starts an interactive run, lets its window's thread fault on the first page and gives the
  // form's window.
  uint64_t CrashToTheForm() {
    Start();
    if (!WaitUntil([] { return FrameShown("welcome.htm"); })) return 0;
    const uint64_t main = WindowOf("main.htm");
    // The channel answers with nothing unless the request failed.
    EXPECT_EQ(Tool("ui fault --hwnd " + std::to_string(main)), "");
    WaitUntil([] { return WindowOf("critical-error-popup.htm") != 0; });
    return WindowOf("critical-error-popup.htm");
  }

  std::string Log() const { return run_->RunLog(); }
  static json BugRequests() {
    json all = e2e::QuietRun::Services().RequestsTo("/service.asmx");
    for (const auto& r : e2e::QuietRun::Services().RequestsTo("/AttachManager.ashx")) all.push_back(r);
    return all;
  }

  // The run's document went out when the form closed, before the process ended: the run's mode
  // and the form's control that ended the crash report.
  void ExpectTheCrashReported(const std::string& control) const {
    const json documents = run_->AnalyticsDocuments();
    ASSERT_EQ(documents.size(), 1u) << documents.dump(1) << Log();
    EXPECT_EQ(e2e::AnalyticsMode(documents), "welcome") << documents.dump(1);
    EXPECT_EQ(e2e::AnalyticsClicks(documents),
              std::vector<std::string>{"BugReport ui/critical-error-popup.htm " + control})
        << documents.dump(1);
  }

  // A quiet run stopped mid-way by a signal from outside, as the system sends it; the box it
  // then shows.
  json CrashQuietRun(int signal) {
    // The main package's download waits, so that the run is mid-way when it is stopped.
    e2e::QuietRun::Services().Script({{"path", "/x64/module/main"},
                                      {"redirect", "https://127.0.0.1:{https}/" +
                                                       e2e::QuietRun::Package(e2e::QuietRun::PrefixOf("main"))},
                                      {"delay_ms", 30000}});
    Start(L"/quiet /log=C:\\out\\q.log");
    if (!WaitUntil([] { return !e2e::QuietRun::Services().RequestsTo("/x64/module/main").empty(); }, 60)) return {};
    if (kill(static_cast<pid_t>(Pid()), signal) != 0) return {};
    crashed_ = std::chrono::steady_clock::now();
    json prompt;
    WaitUntil([&] {
      for (const auto& line : Ui("list --pid " + std::to_string(Pid())).value("prompts", json::array()))
        prompt = line;
      return !prompt.is_null();
    });
    return prompt;
  }

  void ExpectTheCrashRecorded() const {
    std::vector<std::wstring> sources;
    for (const auto& r : winsim::EventLogRecords())
      if (r.processId == Pid()) sources.push_back(r.source);
    EXPECT_EQ(sources, (std::vector<std::wstring>{L"Application Error", L"Windows Error Reporting"}));
    EXPECT_TRUE(stdfs::exists(run_->Host(kDump)));
  }

  std::unique_ptr<e2e::QuietRun> run_;
  std::chrono::steady_clock::time_point crashed_;
};

TEST_F(CrashReportTest, TheFormSendsWhatTheUserTypedWithTheDumpAndTheLogAndTheRunEndsWithOne) {
  NewMachine(0, L"Debug");
  const uint64_t form = CrashToTheForm();
  ASSERT_NE(form, 0u) << Windows() << Log();
  EXPECT_EQ(FrameGaps(form, "critical-error-popup-en", 0xB3261E), "");
  EXPECT_EQ(Text(".popup-caption span", form), "Critical error\n");
  ASSERT_TRUE(Type("#descriptions", "I pressed <Accept> & waited", form));
  Click("#send-report", form);
  EXPECT_EQ(WaitForExit(), 1) << Log();
  EXPECT_TRUE(Windows().empty()) << Windows();
  std::vector<std::wstring> sources;
  for (const auto& r : winsim::EventLogRecords()) {
    if (r.processId != Pid()) continue;
    sources.push_back(r.source);
    EXPECT_EQ(r.strings, std::vector<std::wstring>{L"Tarn PDF Desktop 14 Installer"});
  }
  EXPECT_EQ(sources, (std::vector<std::wstring>{L"Application Error", L"Windows Error Reporting"}));

  const json bugs = e2e::QuietRun::Services().RequestsTo("/service.asmx");
  ASSERT_EQ(bugs.size(), 1u) << e2e::QuietRun::Services().Requests().dump(1) << Log();
  const json& soap = bugs[0]["soap"];
  EXPECT_TRUE(soap["valid"].get<bool>()) << soap.dump(1);
  EXPECT_TRUE(soap["members_in_order"].get<bool>()) << soap.dump(1);
  std::map<std::string, json> members;
  for (const auto& m : soap["members"]) members[m["name"]] = m;
  // Escaped by the installer and once more by the envelope: the service keeps the entities.
  EXPECT_EQ(members["Description"]["text"], "I pressed &lt;Accept&gt; &amp; waited");
  EXPECT_EQ(members["Title"]["text"], "Tarn PDF Desktop 14 Installer Crash Report");
  EXPECT_EQ(members["AttachName"]["text"], "TarnPDFDesktop14.v.14.0.355.3101.crash.dmp");
  EXPECT_EQ(members["CurrLan"]["text"], "en");
  EXPECT_EQ(members["Data"]["head"], "MDMP");
  // Debug keeps the dump, whole in the report.
  const std::string dump = run_->Host(kDump);
  ASSERT_TRUE(stdfs::exists(dump));
  EXPECT_EQ(members["Data"]["size"].get<uintmax_t>(), stdfs::file_size(dump));

  const json uploads = e2e::QuietRun::Services().RequestsTo("/AttachManager.ashx");
  ASSERT_EQ(uploads.size(), 1u) << e2e::QuietRun::Services().Requests().dump(1);
  std::vector<std::string> parts;
  for (const auto& part : uploads[0]["form"]) parts.push_back(part["name"]);
  EXPECT_EQ(parts, (std::vector<std::string>{"sendfile[]", "filename", "submit", "bugId", "productName"}));
  const json& upload = uploads[0]["form"];
  // The run's own log, up to the crash.
  EXPECT_NE(upload[0]["text"].get<std::string>().find("cmd: C:\\Setup\\TarnPDFDesktop14.exe"), std::string::npos)
      << upload[0].dump();
  EXPECT_EQ(upload[1]["text"], upload[0]["filename"]);
  EXPECT_NE(upload[1]["text"].get<std::string>().find("_TarnPDFDesktop14_" + std::to_string(Pid())),
            std::string::npos);
  EXPECT_EQ(upload[3]["text"], std::to_string(soap["bug_id"].get<int>()));
  ExpectTheCrashReported("#send-report");

  // An independent reader opens the dump on the main thread's access violation.
  if (!e2e::QuietRun::Pipe("command -v lldb").empty()) {
    const std::string listing =
        e2e::QuietRun::Pipe("lldb --batch -c '" + dump + "' -o 'thread list' -o 'image list' 2>&1");
    EXPECT_NE(listing.find("0xc0000005"), std::string::npos) << listing;
    EXPECT_NE(listing.find("TarnPDFDesktop14.exe"), std::string::npos) << listing;
    std::smatch crashed;
    ASSERT_TRUE(std::regex_search(listing, crashed, std::regex(R"(\* thread #1: tid = (0x[0-9a-f]+))"))) << listing;
    EXPECT_EQ(std::stoul(crashed[1].str(), nullptr, 16), Pid()) << listing;
  }
}

// Don't send and the close button send nothing; when the form is gone the Info level takes the
// dump either way.
TEST_F(CrashReportTest, DontSendOrCloseSendsNothingAndTheInfoLevelTakesTheDump) {
  for (const char* control : {"#not-send-report", "#close-x"}) {
    SCOPED_TRACE(control);
    TearDown();
    NewMachine(1031, L"Info");
    const uint64_t form = CrashToTheForm();
    ASSERT_NE(form, 0u) << Windows() << Log();
    if (std::string(control) == "#not-send-report") {
      Picture(form, "critical-error-popup-de");
      EXPECT_EQ(Text("#not-send-report", form), "NICHT SENDEN\n");
    }
    Click(control, form);
    EXPECT_EQ(WaitForExit(), 1) << Log();
    EXPECT_TRUE(Windows().empty()) << Windows();
    EXPECT_TRUE(BugRequests().empty()) << BugRequests().dump(1);
    EXPECT_FALSE(stdfs::exists(run_->Host(kDump)));
    ExpectTheCrashReported(control);
  }
}


// No main window: the message box asks, and "no" sends nothing.
TEST_F(CrashReportTest, AQuietRunThatCrashesAsksWithTheMessageBox) {
  NewMachine(0, L"Debug");
  const json prompt = CrashQuietRun(SIGABRT);
  ASSERT_FALSE(prompt.is_null()) << Windows() << Log();
  EXPECT_EQ(prompt["caption"], "Tarn PDF Desktop 14 Installer");
  EXPECT_NE(prompt["text"].get<std::string>().find("Installer has encountered a problem."), std::string::npos);
  EXPECT_EQ(WindowOf("critical-error-popup.htm"), 0u);
  Tool("ui answer messagebox no --pid " + std::to_string(Pid()));
  EXPECT_EQ(WaitForExit(), 1) << Log();
  EXPECT_TRUE(BugRequests().empty()) << BugRequests().dump(1);
  ExpectTheCrashRecorded();
}

// Nobody answers a quiet run's box: it closes as No when its time is up (shortened here to 10 s)
// and the run ends with 1, its dump and records left and nothing sent, instead of holding its
// mutexes and files for good.
TEST_F(CrashReportTest, AQuietRunsBoxThatNobodyAnswersEndsTheRunWithOneInTime) {
  NewMachine(0, L"Debug", {{"TARN_CRASH_OFFER_SECONDS", "10"}});
  const json prompt = CrashQuietRun(SIGSEGV);
  ASSERT_FALSE(prompt.is_null()) << Windows() << Log();
  EXPECT_EQ(prompt["caption"], "Tarn PDF Desktop 14 Installer");
  EXPECT_EQ(WaitForExit(90), 1) << Log();
  const auto waited = std::chrono::steady_clock::now() - crashed_;
  // The box stayed for its time, for the person who may be there, and the run ended soon after.
  EXPECT_GE(waited, std::chrono::seconds(10));
  EXPECT_LT(waited, std::chrono::seconds(70));
  EXPECT_TRUE(BugRequests().empty()) << BugRequests().dump(1);
  ExpectTheCrashRecorded();
}

}  // namespace
