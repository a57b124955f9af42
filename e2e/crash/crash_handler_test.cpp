// Crashes of a small program with the installer's crash handler, each in a new machine: the exit
// code, the dump next to the program (opened by an independent minidump reader), the event-log
// records, the offer box answered as a person would, and what reached the bug-tracking service.
#include "TelemetryBuildSettings.h"

#include <fake_services.h>
#include <fresh_machine.h>

#include <winsim/crash.h>
#include <winsim/eventlog.h>
#include <winsim/process.h>
#include <winsim/strings.h>
#include <winsim/trust.h>
#include <winsim/ui_automation.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace stdfs = std::filesystem;
using winsim::testing::FreshMachine;

namespace {

const std::wstring kProgram = L"C:\\Crash\\crash_program.exe";
const std::wstring kDump = L"C:\\Crash\\TarnPDFDesktop14.v.14.0.355.3101.crash.dmp";
const char kTitle[] = "Tarn PDF Desktop 14 Installer";

e2e::FakeServices& Services() {
  static e2e::FakeServices services;
  return services;
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

class CrashHandlerTest : public ::testing::Test {
 protected:
  CrashHandlerTest()
      : machine_(nlohmann::json{
            {"network", {{"hosts", {{TELEMETRY_BUGTRACKER_HOST, "127.0.0.1:" + std::to_string(Services().Ports().https)}}}}}}) {}

  void SetUp() override {
    stdfs::create_directories(stdfs::path(Host(kProgram)).parent_path());
    stdfs::copy_file(CRASH_PROGRAM, Host(kProgram));
    std::string error;
    ASSERT_TRUE(winsim::AddTrustedRoot(e2e::FakeServices::TestRootCertificate(), &error)) << error;
    Services().Reset();
  }

  std::string Host(const std::wstring& path) const { return machine_.Host(path); }

  // Starts the program; its process handle.
  HANDLE Start(const std::wstring& arguments) {
    std::wstring line = L"\"" + kProgram + L"\" " + arguments;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    pid_ = pi.dwProcessId;
    return pi.hProcess;
  }

  // The open message boxes of the program, waited for up to 20 s.
  nlohmann::json WaitForPrompts(HANDLE process) {
    for (int i = 0; i < 200; ++i) {
      for (int pid : winsim::ui::Processes()) {
        if (pid != static_cast<int>(pid_)) continue;
        try {
          auto answer = winsim::ui::Request(pid, {{"cmd", "windows"}});
          if (!answer["prompts"].empty()) return answer["prompts"];
        } catch (const std::exception&) {
        }
      }
      if (WaitForSingleObject(process, 100) == WAIT_OBJECT_0) break;
    }
    return nlohmann::json::array();
  }

  void Answer(const std::string& button) {
    try {
      auto answer =
          winsim::ui::Request(static_cast<int>(pid_), {{"cmd", "answer"}, {"kind", "messageBox"}, {"value", button}});
      ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
    } catch (const std::runtime_error&) {
      // The answer ended the process before its reply came back.
    }
  }

  DWORD Finish(HANDLE process) {
    EXPECT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
    DWORD code = 0xFFFF;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return code;
  }

  // Runs the program to its offer, answers it and returns its exit code.
  DWORD CrashAndAnswer(const std::wstring& arguments, const std::string& button, int* offers) {
    HANDLE process = Start(arguments);
    auto prompts = WaitForPrompts(process);
    *offers = static_cast<int>(prompts.size());
    if (!prompts.empty()) {
      EXPECT_EQ(prompts[0]["caption"], kTitle);
      EXPECT_NE(prompts[0]["text"].get<std::string>().find("Installer has encountered a problem."), std::string::npos);
      Answer(button);
    }
    return Finish(process);
  }

  // The program's own log records, for failure messages.
  std::string ProgramLog() const {
    std::string text;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(Host(L"C:\\Crash\\Logs"), ec)) {
      std::ifstream in(e.path(), std::ios::binary);
      text += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return text;
  }

  std::vector<winsim::EventLogRecord> RecordsOfProgram() const {
    std::vector<winsim::EventLogRecord> out;
    for (auto& r : winsim::EventLogRecords())
      if (r.processId == pid_) out.push_back(r);
    return out;
  }

  FreshMachine machine_;
  DWORD pid_ = 0;
};

TEST_F(CrashHandlerTest, EveryKindOfCrashEndsWithTheDumpTheRecordsAndOneOffer) {
  const struct {
    const wchar_t* kind;
    const char* exceptionCode;  // what the reader reports for the crashing thread
    bool onMainThread;          // the thread of the dump's exception
  } rows[] = {
      {L"main-null", "0xc0000005", true}, {L"worker-null", "0xc0000005", false},
      {L"worker-overflow", "0xc0000005", false},  {L"malloc-locked", "0xc0000005", true},
      {L"abort", nullptr, true},
      {L"pure-virtual", nullptr, true},   {L"terminate", nullptr, true},          {L"noexcept-throw", nullptr, true},
      {L"failed-new", nullptr, true},
  };
  const bool haveReader = !Shell("command -v lldb").empty();
  for (const auto& row : rows) {
#ifdef TARN_SANITIZER_LOG_DIR
    // The sanitizer's allocator ends the program itself on an impossible allocation, and keeps
    // no lock of the system's allocator to fault under.
    if (std::wstring(row.kind) == L"failed-new" || std::wstring(row.kind) == L"malloc-locked") continue;
#endif
    SCOPED_TRACE(winsim::ToUtf8(row.kind));
    stdfs::remove(Host(kDump));
    int offers = 0;
    EXPECT_EQ(CrashAndAnswer(std::wstring(row.kind) + L" Debug", "no", &offers), 1u);
    EXPECT_EQ(offers, 1);
    // Debug keeps the dump after the offer.
    ASSERT_TRUE(stdfs::exists(Host(kDump)));
    std::ifstream dump(Host(kDump), std::ios::binary);
    char signature[4] = {};
    dump.read(signature, 4);
    EXPECT_EQ(std::string(signature, 4), "MDMP");
    if (haveReader) {
      const std::string listing =
          Shell("lldb --batch -c '" + Host(kDump) + "' -o 'thread list' -o 'image list' 2>&1");
      EXPECT_NE(listing.find("thread #1"), std::string::npos) << listing;
      // The program is named by the machine's drive, whatever host folder holds the machine.
      EXPECT_NE(listing.find("C:\\Crash\\crash_program.exe"), std::string::npos) << listing;
      if (row.exceptionCode) {
        EXPECT_NE(listing.find(row.exceptionCode), std::string::npos) << listing;
      }
      // The dump holds the thread that crashed, selected, and every other thread of the process
      // (a crash on a worker: the main thread too), and names the process by its id.
      std::smatch crashed;
      ASSERT_TRUE(std::regex_search(listing, crashed, std::regex(R"(\* thread #1: tid = (0x[0-9a-f]+))"))) << listing;
      EXPECT_EQ(std::stoul(crashed[1].str(), nullptr, 16) == pid_, row.onMainThread) << listing;
      std::set<unsigned long> tids;
      const std::regex threadLine(R"(thread #\d+: tid = (0x[0-9a-f]+))");
      for (std::sregex_iterator it(listing.begin(), listing.end(), threadLine), end; it != end; ++it)
        tids.insert(std::stoul((*it)[1].str(), nullptr, 16));
      EXPECT_EQ(tids.count(pid_), 1u) << listing;
      if (!row.onMainThread) {
        EXPECT_GE(tids.size(), 2u) << listing;
      }
      EXPECT_EQ(listing.find("Unable to retrieve process ID"), std::string::npos) << listing;
    }
    auto records = RecordsOfProgram();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].source, L"Application Error");
    EXPECT_EQ(records[0].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(records[1].source, L"Windows Error Reporting");
    EXPECT_EQ(records[1].type, EVENTLOG_INFORMATION_TYPE);
    for (auto& r : records) {
      EXPECT_EQ(r.category, 1);
      EXPECT_EQ(r.eventId, 0u);
      EXPECT_EQ(r.strings, std::vector<std::wstring>{winsim::FromUtf8(kTitle)});
    }
  }
  // "No" sends nothing.
  EXPECT_TRUE(Services().Requests().empty()) << Services().Requests().dump();
}

// "Yes" files the bug with the whole dump, then uploads the program's log under the bug's id; the
// dump stays only at Debug.
TEST_F(CrashHandlerTest, YesSendsTheReportWithTheDumpAndThenTheLog) {
  for (const char* level : {"Debug", "Info"}) {
    SCOPED_TRACE(level);
    Services().Reset();
    stdfs::remove(Host(kDump));
    int offers = 0;
    EXPECT_EQ(CrashAndAnswer(L"main-null " + winsim::FromUtf8(level), "yes", &offers), 1u);
    EXPECT_EQ(offers, 1);
    const nlohmann::json bugs = Services().RequestsTo("/service.asmx");
    ASSERT_EQ(bugs.size(), 1u) << Services().Requests().dump(1) << ProgramLog();
    const nlohmann::json& soap = bugs[0]["soap"];
    EXPECT_TRUE(soap["valid"].get<bool>()) << soap.dump(1);
    EXPECT_EQ(soap["operation"], "AddBug");
    EXPECT_TRUE(soap["members_in_order"].get<bool>()) << soap.dump(1);
    std::map<std::string, nlohmann::json> members;
    for (const auto& m : soap["members"]) members[m["name"]] = m;
    EXPECT_EQ(members["Title"]["text"], "Tarn PDF Desktop 14 Installer Crash Report");
    EXPECT_EQ(members["Description"]["text"], "BugReportSimpleUI");
    EXPECT_EQ(members["ProductName"]["text"], "Tarn PDF Desktop 14 Installer");
    EXPECT_EQ(members["ProductVersion"]["text"], "14.0.355.3101");
    EXPECT_EQ(members["AttachName"]["text"], "TarnPDFDesktop14.v.14.0.355.3101.crash.dmp");
    EXPECT_EQ(members["TesterEmail"]["nil"], true);
    EXPECT_EQ(members["Data"]["head"], "MDMP");
    if (std::string(level) == "Debug") {
      ASSERT_TRUE(stdfs::exists(Host(kDump)));
      EXPECT_EQ(members["Data"]["size"].get<uintmax_t>(), stdfs::file_size(Host(kDump)));
    } else {
      EXPECT_GT(members["Data"]["size"].get<uintmax_t>(), 1000u);
      EXPECT_FALSE(stdfs::exists(Host(kDump)));
    }

    const nlohmann::json uploads = Services().RequestsTo("/AttachManager.ashx");
    ASSERT_EQ(uploads.size(), 1u) << Services().Requests().dump(1);
    std::vector<std::string> parts;
    for (const auto& part : uploads[0]["form"]) parts.push_back(part["name"]);
    EXPECT_EQ(parts, (std::vector<std::string>{"sendfile[]", "filename", "submit", "bugId", "productName"}));
    const nlohmann::json& form = uploads[0]["form"];
    EXPECT_NE(form[0]["text"].get<std::string>().find("crash program: main-null"), std::string::npos) << form.dump(1);
    EXPECT_EQ(form[3]["text"], std::to_string(soap["bug_id"].get<int>()));
    EXPECT_EQ(form[4]["text"], "Tarn PDF Desktop 14 Installer");
    EXPECT_EQ(bugs[0]["id"].get<int>() < uploads[0]["id"].get<int>(), true);
  }
}

TEST_F(CrashHandlerTest, ANormalEndReleasesTheHandlerWithoutAnOfferAndEndsInTime) {
  // The reporter waits from static initialisation on; at the exit it is stopped and must end
  // without recording or offering anything. Several runs at once, as the hang came by chance.
  const std::string run = "timeout 20 " + winsim::testing::BinDir() + "/winsim run --code '\"" +
                          winsim::ToUtf8(kProgram) + "\" none' 2>&1; echo \"rc=$?\"";
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> runs;
    std::vector<std::string> outputs(4);
    for (auto& out : outputs) runs.emplace_back([&out, &run] { out = Shell(run); });
    for (auto& t : runs) t.join();
    for (const auto& out : outputs) EXPECT_NE(out.find("0\nrc=0"), std::string::npos) << out;
  }
  EXPECT_FALSE(stdfs::exists(Host(kDump)));
  EXPECT_TRUE(winsim::EventLogRecords().empty());
}

TEST_F(CrashHandlerTest, NoCrashRoadAfterReleaseOrOnAStopRequest) {
  // Released: the system ends the process with the fault's own code, without a dump or an offer.
  HANDLE process = Start(L"released-null Debug");
  EXPECT_EQ(Finish(process), EXCEPTION_ACCESS_VIOLATION);
  EXPECT_FALSE(stdfs::exists(Host(kDump)));
  EXPECT_TRUE(RecordsOfProgram().empty());

  // A polite stop is no crash: no dump, no records, no offer; the process just ends.
  process = Start(L"wait Debug");
  for (int i = 0; i < 100 && !stdfs::exists(Host(L"C:\\Crash\\waiting")); ++i) Sleep(100);
  kill(static_cast<pid_t>(pid_), SIGTERM);
  Finish(process);
  EXPECT_FALSE(stdfs::exists(Host(kDump)));
  EXPECT_TRUE(RecordsOfProgram().empty());
}

// The dump's name is known to anyone: a link put there is replaced by the new dump, and what it
// pointed at stays as it was. A run that offers nothing ends with the dump and the records alone.
TEST_F(CrashHandlerTest, TheDumpIsMadeNewAtItsNameAndAToolRunOffersNothing) {
  stdfs::create_directories(Host(L"C:\\Victim"));
  std::ofstream(Host(L"C:\\Victim\\precious.txt")) << "precious admin data";
  stdfs::create_symlink(Host(L"C:\\Victim\\precious.txt"), Host(kDump));
  int offers = 0;
  EXPECT_EQ(CrashAndAnswer(L"main-null Debug", "no", &offers), 1u);
  EXPECT_EQ(offers, 1);
  std::ifstream victim(Host(L"C:\\Victim\\precious.txt"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(victim)), std::istreambuf_iterator<char>()),
            "precious admin data");
  EXPECT_FALSE(stdfs::is_symlink(Host(kDump)));
  std::ifstream dump(Host(kDump), std::ios::binary);
  char signature[4] = {};
  dump.read(signature, 4);
  EXPECT_EQ(std::string(signature, 4), "MDMP");

  stdfs::remove(Host(kDump));
  HANDLE process = Start(L"tool-null Debug");
  EXPECT_EQ(Finish(process), 1u);
  EXPECT_TRUE(stdfs::exists(Host(kDump)));
  EXPECT_EQ(RecordsOfProgram().size(), 2u);
}

}  // namespace

