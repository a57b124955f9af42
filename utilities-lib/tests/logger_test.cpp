/*
 * Runs log statements against real log files on a simulated machine and checks what reaches the
 * disk. One test follows a logger from construction to release: level filtering, the file's name,
 * each part of a record, and the access rights left on the file. The others cover an empty logger
 * slot and a slot that is changed while threads write. Log statements find their logger through
 * that process-wide slot, so each test sets it or clears it first.
 */
#include "Log.h"
#include "fresh_machine.h"

#include <winsim/filesystem.h>
#include <winsim/machine.h>
#include <winsim/security.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using winsim::testing::FreshMachine;

namespace {

std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Streaming this value raises the caller's counter, so the counter shows whether a log statement
// formatted its operands or skipped them.
struct Counted {
  int* evaluations;
};
std::wostream& operator<<(std::wostream& out, const Counted& c) {
  ++*c.evaluations;
  return out << L"counted";
}

}  // namespace

TEST(Logger, RecordFormatLevelsAndDebugRaise) {
  FreshMachine m;
  const std::wstring folder = L"C:\\ProgramData\\Logs Test";
  auto logger = std::make_shared<Log::Logger>(folder, Log::Level::Info, 20971520, 50);
  Log::LoggerInstance() = logger;
  // The file is created by the first record written, so a new logger has no file name yet.
  EXPECT_EQ(logger->GetCurrentFileName(), L"");

  int evaluations = 0;
  // Debug lies below the Info threshold, so the whole chain of operands must be skipped and not
  // merely discarded after formatting.
  LOG_RECORD(Log::Level::Debug, L"util") << "hidden " << Counted{&evaluations};
  EXPECT_EQ(evaluations, 0);
  LOG_RECORD(Log::Level::Warning, L"util") << "Created process PID:" << 42 << " " << std::wstring(L"cmd \u00e9 \U0001F600");
  // A level without a letter of its own is written as its number, which gives the "[7][" looked
  // for below.
  LOG_RECORD(static_cast<Log::Level::Enum>(7), L"inst") << "seven";
  [] { LOG_RECORD(Log::Level::Error, L"netw") << "in lambda"; }();
  // Lowers the threshold from Info to Debug and no further: the next record is written and
  // counted, while the Trace record after it stays hidden.
  logger->SetDebugLevel();
  LOG_RECORD(Log::Level::Debug, L"util") << "shown " << Counted{&evaluations};
  LOG_RECORD(Log::Level::Trace, L"util") << "still hidden";
  EXPECT_EQ(evaluations, 1);

  std::wstring file = logger->GetCurrentFileName();
  ASSERT_FALSE(file.empty());
  wchar_t module[MAX_PATH];
  GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring stem = winsim::filesystem::path(module).stem().wstring();
  boost::wregex name(L"C:\\\\ProgramData\\\\Logs Test\\\\\\d{4}\\.\\d\\d\\.\\d\\d_\\d\\d\\.\\d\\d\\.\\d\\d_" + stem + L"_" +
                     std::to_wstring(GetCurrentProcessId()) + L"\\.txt");
  EXPECT_TRUE(boost::regex_match(file, name)) << winsim::ToUtf8(file);

  std::string text = ReadHost(*winsim::HostPath(file));
  // The file holds UTF-8: U+00E9 becomes C3 A9 and U+1F600, a surrogate pair in UTF-16, becomes
  // the four bytes F0 9F 98 80.
  boost::regex warning(
      "\\[W\\]\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\]\\[0x[0-9a-f]{8}\\]\\[util\\]\\[logger_test\\.cpp:\\d+\\]"
      "\\[TestBody\\]: Created process PID:42 cmd \xc3\xa9 \xf0\x9f\x98\x80\r\n");
  EXPECT_TRUE(boost::regex_search(text, warning)) << text;
  EXPECT_NE(text.find("[7]["), std::string::npos);
  EXPECT_NE(text.find("[operator ()]: in lambda\r\n"), std::string::npos);
  EXPECT_NE(text.find("[D]["), std::string::npos);
  // This one search covers both suppressed records, since "still hidden" contains the word too.
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_EQ(text.find("\n\n"), std::string::npos);

  // At the end of the run the file is its user's to read and the administrators' to change: no
  // other user of the machine may read, rewrite or remove it.
  Log::LoggerInstance().reset();
  // The slot and this variable both own the logger, so both must let go before it is destroyed and
  // the file's final rights can be checked.
  logger.reset();
  EXPECT_EQ(winsim::FileAccessList(file),
            L"P(A;0;0x1f01ff;;;S-1-5-32-544)(A;0;0x1f01ff;;;S-1-5-18)(A;0;0x120089;;;" + winsim::UserSid() + L")");
  const auto mode = winsim::testing::HostFileMode(file);
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode & 0066, 0u);
}

TEST(Logger, NoLoggerMeansNoWork) {
  Log::LoggerInstance().reset();
  int evaluations = 0;
  LOG_RECORD(Log::Level::Fatal, L"util") << Counted{&evaluations};
  EXPECT_EQ(evaluations, 0);
}

// The slot is released while other threads log (the end of an uninstallation does so): each
// statement either writes through the logger it copied or finds none, and nothing breaks.
TEST(Logger, TheSlotCanBeReleasedAndSetWhileOtherThreadsLog) {
  FreshMachine m;
  auto logger = std::make_shared<Log::Logger>(L"C:\\ProgramData\\Logs Test", Log::Level::Info, 20971520, 50);
  Log::SetLogger(logger);
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&done] {
      while (!done.load()) LOG_RECORD(Log::Level::Info, L"util") << "record";
    });
  // Odd steps set the logger and even steps clear it. The last step is 19999, which is odd, so the
  // slot must hold a logger once the writers have been joined.
  for (int i = 0; i < 20000; ++i) Log::SetLogger(i % 2 ? logger : nullptr);
  done.store(true);
  for (auto& writer : writers) writer.join();
  EXPECT_NE(Log::CurrentLogger(), nullptr);
  Log::SetLogger(nullptr);
  EXPECT_EQ(Log::CurrentLogger(), nullptr);
}
