/*
 * Writes event records, debug output and locale queries through the Windows calls and reads them
 * back from the simulated machine. Records go in through source handles and come out twice,
 * through the library's own list and through the command line tool run as another process, which
 * shows that they live in the machine and not in this process. Each test builds its own machine
 * first, so record numbers and debug text start empty.
 */
#include "winsim/errors.h"
#include "winsim/eventlog.h"
#include "winsim/winerror.h"
#include "winsim/winnls.h"

#include <fresh_machine.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

TEST(EventLogTest, RecordsOfEverySourceAreKeptInOrderInTheMachine) {
  winsim::testing::FreshMachine machine;
  HANDLE error = RegisterEventSourceW(nullptr, L"Application Error");
  HANDLE wer = RegisterEventSourceW(nullptr, L"Windows Error Reporting");
  ASSERT_NE(error, nullptr);
  ASSERT_NE(wer, nullptr);
  // Both reports share this array, and the count passed with each decides how much is kept: 1
  // stores only the first text, 2 stores both.
  LPCWSTR strings[] = {L"Tarn PDF Desktop 14 Installer", L"second \u00e9"};
  EXPECT_TRUE(ReportEventW(error, EVENTLOG_ERROR_TYPE, 1, 0, nullptr, 1, 0, strings, nullptr));
  EXPECT_TRUE(ReportEventW(wer, EVENTLOG_INFORMATION_TYPE, 1, 7, nullptr, 2, 0, strings, nullptr));
  EXPECT_TRUE(DeregisterEventSource(error));
  EXPECT_TRUE(DeregisterEventSource(wer));

  const auto records = winsim::EventLogRecords();
  ASSERT_EQ(records.size(), 2u);
  // Numbers run over the whole machine from 1, not per source: the second source's first record is
  // number 2.
  EXPECT_EQ(records[0].recordNumber, 1u);
  EXPECT_EQ(records[0].source, L"Application Error");
  EXPECT_EQ(records[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(records[0].category, 1);
  EXPECT_EQ(records[0].strings, (std::vector<std::wstring>{L"Tarn PDF Desktop 14 Installer"}));
  EXPECT_EQ(records[1].recordNumber, 2u);
  EXPECT_EQ(records[1].eventId, 7u);
  EXPECT_EQ(records[1].strings.size(), 2u);
  EXPECT_EQ(records[1].strings[1], L"second \u00e9");

  // What the tool lists is the same.
  const std::string tool = winsim::testing::BinDir() + "/winsim eventlog";
  // The unique_ptr calls pclose on every way out, so a failed assertion doesn't leave the tool
  // unreaped.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(tool.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  char line[512] = {};
  ASSERT_TRUE(fgets(line, sizeof(line), pipe.get()));
  // The last two columns are category 1 and event id 0, as given to the first report.
  EXPECT_NE(std::string(line).find("\tError\tApplication Error\t1\t0\t"), std::string::npos) << line;

  EXPECT_EQ(RegisterEventSourceW(L"\\\\server", L"x"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(ReportEventW(nullptr, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 0, 0, nullptr, nullptr));
}

TEST(EventLogTest, DebugOutputAndLocaleNamesOfTheMachine) {
  winsim::testing::FreshMachine machine(nlohmann::json{{"locale", {{"user", 0x0413}}}});
  OutputDebugStringW(L"writing minidump\r\n");
  OutputDebugStringW(L"raising exception\r\n");
  EXPECT_EQ(winsim::DebugOutput(), L"writing minidump\r\nraising exception\r\n");

  EXPECT_EQ(GetUserDefaultLCID(), 0x0413u);
  wchar_t name[9] = {};
  // The result counts the terminator: "nl" gives 3, the size query with no buffer also gives 3,
  // and a buffer of 2 is one too short.
  EXPECT_EQ(GetLocaleInfoW(GetUserDefaultLCID(), LOCALE_SISO639LANGNAME, name, 9), 3);
  EXPECT_STREQ(name, L"nl");
  EXPECT_EQ(GetLocaleInfoW(0x0413, LOCALE_SISO639LANGNAME, nullptr, 0), 3);
  EXPECT_EQ(GetLocaleInfoW(0x0413, LOCALE_SISO639LANGNAME, name, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // An unknown locale is told apart from a short buffer by its error code.
  EXPECT_EQ(GetLocaleInfoW(0x7777, LOCALE_SISO639LANGNAME, name, 9), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
