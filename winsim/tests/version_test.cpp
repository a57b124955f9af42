/*
 * Stamps version numbers into a program file with the rc tool and reads them back through the
 * version API, then checks how long paths are shortened. The version test starts from a file
 * without version data, stamps it twice and ends with versions that must be refused. The block
 * size found after the first stamp is reused for the second.
 */
#include "fresh_machine.h"
#include "winsim/errors.h"
#include "winsim/files.h"
#include "winsim/winver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using winsim::testing::FreshMachine;

namespace {

const wchar_t kProgram[] = L"C:\\App\\program.exe";

// Returns the raw status of the shell command, so only zero or non-zero matters. Callers quote
// paths themselves.
int Rc(const std::string& arguments) {
  return std::system((winsim::testing::BinDir() + "/rc " + arguments + " >/dev/null 2>&1").c_str());
}

TEST(VersionInfoTest, TheVersionThatRcStampsIsTheFixedFileVersion) {
  FreshMachine machine;
  const std::string host = machine.Host(kProgram);
  std::filesystem::create_directories(std::filesystem::path(host).parent_path());
  // Writes 64 bytes. The literal is split because the E would otherwise be read as part of the hex
  // escape. The temporary stream closes at the end of the statement, before rc opens the file.
  std::ofstream(host, std::ios::binary) << std::string("\x7f" "ELF", 4) << std::string(60, '\0');

  // Starts at 1 so that the 0 expected below proves the call wrote to it.
  DWORD handle = 1;
  EXPECT_EQ(GetFileVersionInfoSizeW(kProgram, &handle), 0u);
  EXPECT_EQ(handle, 0u);

  ASSERT_EQ(Rc("--version 14.1.65535.7 '" + host + "'"), 0);
  const DWORD size = GetFileVersionInfoSizeW(kProgram, nullptr);
  ASSERT_GT(size, sizeof(VS_FIXEDFILEINFO));
  std::vector<unsigned char> block(size);
  EXPECT_FALSE(GetFileVersionInfoW(kProgram, 0, size - 1, block.data()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_TRUE(GetFileVersionInfoW(kProgram, 0, size, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  EXPECT_FALSE(VerQueryValueW(block.data(), L"\\StringFileInfo", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
  EXPECT_EQ(fixed->dwFileVersionMS, (14u << 16) | 1u);
  // Each half packs two 16-bit parts, the earlier one high; 65535 is the largest that fits.
  EXPECT_EQ(fixed->dwFileVersionLS, (65535u << 16) | 7u);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);

  // A second stamp replaces the first; a version that is not four 16-bit parts is refused.
  ASSERT_EQ(Rc("--version 14.2.0.0 '" + host + "'"), 0);
  ASSERT_TRUE(GetFileVersionInfoW(kProgram, 0, size, block.data()));
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, (14u << 16) | 2u);
  for (const char* bad : {"14.1.0", "14.1.0.0.0", "14.1.65536.0", "14.a.0.0", "14..0.0"})
    EXPECT_NE(Rc(std::string("--version ") + bad + " '" + host + "'"), 0) << bad;
}

TEST(PathCompactTest, LongPathsKeepTheirFileNameWithinTheLimit) {
  struct Case {
    const wchar_t* path;
    // Counts the terminator: a limit of 12 leaves 11 characters, "averyver" plus three dots.
    UINT max;
    const wchar_t* expected;
  } cases[] = {
      {L"C:\\short\\file.exe", 70, L"C:\\short\\file.exe"},
      {L"C:\\abcdefghij\\klmnopqrst\\file.exe", 20, L"C:\\abcd...\\file.exe"},
      {L"C:\\folder\\averyveryverylongname.exe", 12, L"averyver..."},
      {L"C:\\a\\b", 3, L".."},
  };
  for (const Case& c : cases) {
    wchar_t out[128] = {};
    ASSERT_TRUE(PathCompactPathExW(out, c.path, c.max, 0)) << c.path;
    EXPECT_EQ(std::wstring(out), c.expected);
    EXPECT_LT(std::wstring(out).size(), c.max);
  }
  wchar_t out[8];
  // The path would fit, so the refusal comes from the last argument, which must be 0.
  EXPECT_FALSE(PathCompactPathExW(out, L"C:\\x", 8, 1));
}

}  // namespace
