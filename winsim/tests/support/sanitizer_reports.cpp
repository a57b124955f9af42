// Linked into every test program of a sanitized build (TARN_SANITIZE). A fault stops the test
// program at once; a fault in a program that a test starts (the installer, msiexec, a service...)
// must fail that test too, although the test may expect the program to fail anyway. So every
// program a test starts writes its report into a folder of this test process, and each test ends
// by looking there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>

namespace {

// Leaks that are the libraries' own (caches kept for the process's life), never ours.
const char kLeakSuppressions[] =
    "leak:libfontconfig.so\n"
    "leak:libmsi.so\n";

// A fault's stack is walked by frame pointers: the precise unwinder waits for the loader's lock,
// which a program's exit holds while its destructors run, so a thread that faulted then would
// never finish its report.
constexpr char kCommonOptions[] = "detect_stack_use_after_return=1:detect_leaks=1:fast_unwind_on_fatal=1";

}  // namespace

// Options of this test program itself (what the environment sets comes on top).
extern "C" const char* __asan_default_options() { return kCommonOptions; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }
extern "C" const char* __lsan_default_suppressions() { return kLeakSuppressions; }

namespace {

std::string ReportFolder() {
  static const std::string folder = std::string(TARN_SANITIZER_LOG_DIR) + "/" + std::to_string(getpid());
  return folder;
}

class ChildReports : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::string reports = Collect();
    if (!reports.empty()) ADD_FAILURE() << "a program started by this test reported a fault:\n" << reports;
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    // Programs that a test left to end on their own (servers, services) have had their time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string reports = Collect();
    if (reports.empty()) return;
    std::cerr << "a program started by these tests reported a fault after they ended:\n" << reports;
    std::exit(1);
  }

 private:
  std::string Collect() {
    std::error_code ec;
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator(ReportFolder(), ec)) {
      const std::string name = e.path().filename().string();
      if (name == "lsan.supp" || !seen_.insert(name).second) continue;
      std::ifstream in(e.path());
      std::string report;
      // LeakSanitizer notes a thread that ended while it stopped the program's threads for its
      // check; such a note is no fault.
      for (std::string line; std::getline(in, line);)
        if (line.find("Unable to get registers from thread") == std::string::npos) report += line + "\n";
      if (report.find_first_not_of(" \n") == std::string::npos) continue;
      out += "--- " + e.path().string() + "\n" + report;
    }
    return out;
  }
  std::set<std::string> seen_;
};

// The programs this process starts, and theirs, inherit where to report.
const bool g_installed = [] {
  std::error_code ec;
  std::filesystem::create_directories(ReportFolder(), ec);
  const std::string suppressions = ReportFolder() + "/lsan.supp";
  std::ofstream(suppressions) << kLeakSuppressions;
  const std::string log = ":log_path=" + ReportFolder() + "/report";
  setenv("ASAN_OPTIONS", (std::string(kCommonOptions) + log).c_str(), 1);
  setenv("UBSAN_OPTIONS", ("print_stacktrace=1" + log).c_str(), 1);
  // The count of suppressed leaks is no report: without this a clean run's log names it.
  setenv("LSAN_OPTIONS", ("print_suppressions=0:suppressions=" + suppressions).c_str(), 1);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ChildReports);
  return true;
}();

}  // namespace
