// The self-update compares its copy with the installer's file as it was when the run started,
// held open from the start, not with whatever lies at the installer's path by then.
#include "RunningImage.h"

#include "FSUtilBase.h"
#include "fresh_machine.h"

#include <winsim/filesystem.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <fstream>

namespace fs = winsim::filesystem;
using VeldInstaller::SameContent;

namespace {

void Write(const std::wstring& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  fs::ofstream(fs::path(path), std::ios::binary) << bytes;
}

}  // namespace

TEST(RunningImageTest, TheHeldFileIsComparedWhateverLiesAtItsNameLater) {
  winsim::testing::FreshMachine machine;
  const std::wstring program = L"C:\\Users\\User\\Downloads\\TarnPDFDesktop14.exe";
  const std::string original(200000, 'o'), planted(200000, 'p');
  Write(program, original);
  Write(L"C:\\Temp\\copy.exe", original);
  HANDLE held = CreateFileW(program.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SameContent(held, L"C:\\Temp\\copy.exe"));

  // The same user renames the running program and puts another file at its name.
  ASSERT_TRUE(MoveFileExW(program.c_str(), L"C:\\Users\\User\\Downloads\\old.exe", 0));
  Write(program, planted);
  Write(L"C:\\Temp\\planted.exe", planted);
  EXPECT_TRUE(SameContent(held, L"C:\\Temp\\copy.exe"));  // read again from the start
  EXPECT_FALSE(SameContent(held, L"C:\\Temp\\planted.exe"));
  EXPECT_FALSE(SameContent(held, program));
  // A shorter or a longer file is no copy either, and one that does not open is none.
  Write(L"C:\\Temp\\short.exe", original.substr(0, 100));
  Write(L"C:\\Temp\\long.exe", original + "x");
  EXPECT_FALSE(SameContent(held, L"C:\\Temp\\short.exe"));
  EXPECT_FALSE(SameContent(held, L"C:\\Temp\\long.exe"));
  EXPECT_FALSE(SameContent(held, L"C:\\Temp\\missing.exe"));
  CloseHandle(held);
}

TEST(RunningImageTest, TheRunsOwnFileIsHeldFromTheStart) {
  winsim::testing::FreshMachine machine;
  VeldInstaller::HoldRunningImage();
  const HANDLE image = VeldInstaller::RunningImage();
  ASSERT_NE(image, INVALID_HANDLE_VALUE);
  EXPECT_EQ(VeldInstaller::RunningImage(), image);  // one handle for the run
  EXPECT_TRUE(SameContent(image, FSUtilBase::GetModuleFilePath()));
}
