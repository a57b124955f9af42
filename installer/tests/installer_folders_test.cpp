/*
 * Checks the folder paths that the installer uses, on a simulated machine: their values, the
 * fallback when ProgramData is gone, and what happens when a folder cannot be made. The folder
 * functions keep their answer between calls, so the fixture resets them on both sides of a test;
 * without that, a path found on one machine would be handed to the next.
 */
#include "InstallerFolders.h"
#include "Log.h"
#include "fresh_machine.h"

#include <winsim/filesystem.h>
#include <winsim/machine.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using winsim::testing::FreshMachine;
using namespace VeldInstaller;

namespace {

class InstallerFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::ResetInstallerFolders(); }
  void TearDown() override {
    detail::ResetInstallerFolders();
    // The shared logger is dropped while machine_ still exists, since members are destroyed only
    // after TearDown.
    Log::LoggerInstance().reset();
  }
  std::string LogText() {
    std::ifstream in(winsim::HostPath(Log::LoggerInstance()->GetCurrentFileName()).value_or(""));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  FreshMachine machine_;
};

TEST_F(InstallerFoldersTest, FoldersUnderTheCommonApplicationData) {
  // First calls from several threads at once agree on one path.
  std::vector<std::thread> threads;
  std::vector<const std::wstring*> seen(8);
  // Each thread writes its own element of a vector already at full size, so no lock is needed.
  // Addresses are kept rather than texts, to prove that the callers got one and the same object.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &GetLogDir(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, &GetLogDir());

  EXPECT_EQ(GetInstallerRootDir(), L"C:\\ProgramData\\Tarn PDF Desktop 14");
  EXPECT_EQ(GetCommonFilesDir(), L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation");
  EXPECT_EQ(GetLogDir(), L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\logs");
  EXPECT_TRUE(winsim::filesystem::is_directory(GetLogDir()));

  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  EXPECT_EQ(GetInstallerTempDir(), (winsim::filesystem::path(temp) / L"TarnPDFDesktop14").wstring());
  // Asking for the temporary folder only names it, unlike the log folder, which exists once it has
  // been asked for.
  EXPECT_FALSE(winsim::filesystem::exists(GetInstallerTempDir()));
}

TEST_F(InstallerFoldersTest, WithoutCommonApplicationDataTheRootIsOnDriveC) {
  // The shell cannot name the common application data folder when it is gone.
  winsim::filesystem::remove_all(L"C:\\ProgramData");
  EXPECT_EQ(GetInstallerRootDir(), L"C:\\Tarn PDF Desktop 14");
  EXPECT_TRUE(winsim::filesystem::is_directory(L"C:\\Tarn PDF Desktop 14"));
}

TEST_F(InstallerFoldersTest, AFolderThatCannotBeMadeIsLoggedOnceAndKept) {
  Log::LoggerInstance() = std::make_shared<Log::Logger>(L"C:\\Logs", Log::Level::Info, 20971520, 50);
  // A file in the way of the root: its "Installation" folder cannot be made.
  std::ofstream(machine_.Host(L"C:\\ProgramData\\Tarn PDF Desktop 14")) << "squatter";
  // The path comes back although the folder could not be made; the failure shows only in the log.
  EXPECT_EQ(GetCommonFilesDir(), L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation");
  std::string log = LogText();
  EXPECT_NE(log.find("[GetCommonFilesDir]: create_directories"), std::string::npos) << log;
  EXPECT_NE(log.find("[W]"), std::string::npos) << log;
  // A record ends in a newline, so equal counts before and after the second call mean that the
  // failure was not logged again.
  size_t records = std::count(log.begin(), log.end(), '\n');
  EXPECT_EQ(GetCommonFilesDir(), L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation");
  std::string after = LogText();
  EXPECT_EQ(static_cast<size_t>(std::count(after.begin(), after.end(), '\n')), records);
}

}  // namespace
