// Starting a program through the desktop's shell.
#include "SpawnAsUser.h"

#include "Log.h"
#include "fresh_machine.h"

#include <winsim/machine.h>
#include <winsim/shell_automation.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

using winsim::testing::FreshMachine;

namespace {

std::string Read(const std::wstring& path) {
  std::ifstream in(winsim::HostPath(path).value_or(""), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Unelevated : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateDirectoryW(L"C:\\Tools", nullptr);
    std::wstring built = winsim::WindowsPathOfHost(winsim::testing::BinDir() + "/winsim_test_child");
    ASSERT_TRUE(CopyFileW(built.c_str(), L"C:\\Tools\\child.exe", FALSE));
    logger_ = std::make_shared<Log::Logger>(L"C:\\ProgramData\\Logs", Log::Level::Debug, 20971520, 50);
    Log::LoggerInstance() = logger_;
  }
  void TearDown() override {
    Log::LoggerInstance().reset();
    if (explorer_.hProcess) {
      TerminateProcess(explorer_.hProcess, 0);
      WaitForSingleObject(explorer_.hProcess, 5000);
      CloseHandle(explorer_.hProcess);
      CloseHandle(explorer_.hThread);
    }
  }
  void StartExplorer() {
    ASSERT_TRUE(CopyFileW(L"C:\\Tools\\child.exe", L"C:\\Windows\\explorer.exe", FALSE));
    std::wstring line = L"C:\\Windows\\explorer.exe sleep 60000";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &explorer_));
  }
  std::string Records() const {
    std::wstring file = logger_->GetCurrentFileName();
    return file.empty() ? "" : Read(file);
  }

  FreshMachine machine_;
  std::shared_ptr<Log::Logger> logger_;
  PROCESS_INFORMATION explorer_{};
};

}  // namespace

TEST_F(Unelevated, WithoutExplorerThereIsNoDesktopShell) {
  EXPECT_FALSE(Execute(L"C:\\Tools\\child.exe", L"return 0"));
  std::string records = Records();
  EXPECT_NE(records.find("[D]"), std::string::npos);
  EXPECT_EQ(records.find("[E]"), std::string::npos) << records;
  EXPECT_TRUE(winsim::UnelevatedStarts().empty());
}

TEST_F(Unelevated, TheShellStartsTheProgramWithItsArguments) {
  StartExplorer();
  ASSERT_TRUE(Execute(L"C:\\Tools\\child.exe", L"cmdline C:\\Tools\\line.txt"));
  std::vector<winsim::UnelevatedStart> starts = winsim::UnelevatedStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].file, L"C:\\Tools\\child.exe");
  EXPECT_EQ(starts[0].arguments, L"cmdline C:\\Tools\\line.txt");
  EXPECT_EQ(starts[0].directory, L"");
  EXPECT_EQ(starts[0].verb, L"");
  EXPECT_EQ(starts[0].show, 1);
  // It really runs: the program writes the command line it got.
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, starts[0].processId);
  if (process) {
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
  }
  EXPECT_EQ(Read(L"C:\\Tools\\line.txt"), "\"C:\\Tools\\child.exe\" cmdline C:\\Tools\\line.txt");
  EXPECT_NE(Records().find("[Execute]: Executing unelevated C:\\Tools\\child.exe command_line = cmdline "
                           "C:\\Tools\\line.txt\r\n"),
            std::string::npos)
      << Records();
}

TEST_F(Unelevated, AShellFailureIsACOMError) {
  StartExplorer();
  // On a thread of its own: the test's main thread may keep the apartment of an earlier test.
  std::thread([] {
    try {
      Execute(L"C:\\Tools\\missing.exe", L"");
      ADD_FAILURE() << "no exception";
    } catch (const _com_error& e) {
      EXPECT_EQ(e.Error(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    }
    // The apartment of the call was left on the way out.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  }).join();
}
