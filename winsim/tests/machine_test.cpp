#include "fresh_machine.h"
#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/strings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <sys/stat.h>

using winsim::testing::FreshMachine;

TEST(Machine, NewMachineHasDefaultsAndFolders) {
  FreshMachine m;
  auto facts = winsim::MachineFacts();
  EXPECT_EQ(facts["os"]["major"], 10);
  EXPECT_EQ(facts["os"]["build"], 19045);
  EXPECT_TRUE(facts["os"]["is64"].get<bool>());
  EXPECT_EQ(facts["user"]["name"], "User");
  EXPECT_EQ(facts["locale"]["user"], 1033);
  for (const wchar_t* folder : {L"C:\\Windows\\System32", L"C:\\Windows\\Installer", L"C:\\Program Files (x86)",
                                L"C:\\ProgramData", L"C:\\Users\\User\\AppData\\Local\\Temp",
                                L"C:\\Users\\User\\AppData\\Roaming\\Microsoft\\Internet Explorer\\Quick Launch"}) {
    struct stat st;
    EXPECT_EQ(stat(m.Host(folder).c_str(), &st), 0) << winsim::ToUtf8(folder);
  }
}

TEST(Machine, ThirtyTwoBitWindowsHasNoWowFolders) {
  FreshMachine m(nlohmann::json{{"os", {{"is64", false}, {"major", 6}, {"minor", 1}, {"build", 7601}}}});
  struct stat st;
  EXPECT_NE(stat(m.Host(L"C:\\Program Files (x86)").c_str(), &st), 0);
  EXPECT_EQ(winsim::MachineFact("/os/build"), 7601);
}

// What is read of the facts (a fact, the drives) is kept only as long as the facts it came from:
// facts written anew, or the file rewritten by another process and read again after a reset, are
// what the next question finds.
TEST(Machine, FactsAndDrivesFollowTheirRewrite) {
  FreshMachine m;
  EXPECT_EQ(winsim::MachineFact("/os/build"), 19045);
  EXPECT_EQ(winsim::MachineFact("/nothing", 5), 5);
  EXPECT_FALSE(winsim::FindDrive(L'D'));
  nlohmann::json facts = winsim::MachineFacts();
  facts["os"]["build"] = 22631;
  facts["nothing"] = 6;
  facts["drives"].push_back({{"letter", "D"}, {"type", "fixed"}, {"host", "drive_d"}});
  winsim::WriteMachineFacts(facts);
  EXPECT_EQ(winsim::MachineFact("/os/build"), 22631);
  EXPECT_EQ(winsim::MachineFact("/nothing", 5), 6);
  ASSERT_TRUE(winsim::FindDrive(L'D'));
  EXPECT_EQ(*winsim::HostPath(L"D:\\x"), m.Root() + "/drive_d/x");

  facts["os"]["build"] = 7601;
  facts.erase("nothing");
  facts["drives"].erase(facts["drives"].size() - 1);
  std::ofstream(m.Root() + "/machine.json", std::ios::trunc) << facts.dump();
  EXPECT_EQ(winsim::MachineFact("/os/build"), 22631);  // this process's facts until they are read again
  winsim::ResetMachineCaches();
  EXPECT_EQ(winsim::MachineFact("/os/build"), 7601);
  EXPECT_EQ(winsim::MachineFact("/nothing", 5), 5);
  EXPECT_FALSE(winsim::FindDrive(L'D'));
  EXPECT_FALSE(winsim::HostPath(L"D:\\x"));

  // Making sure of the machine reads the facts again: what they say then is what is found, and
  // what they still say is found as before.
  facts["os"]["build"] = 22000;
  facts["drives"].push_back({{"letter", "E"}, {"type", "fixed"}, {"host", "drive_e"}});
  std::ofstream(m.Root() + "/machine.json", std::ios::trunc) << facts.dump();
  winsim::EnsureMachine();
  EXPECT_EQ(winsim::MachineFact("/os/build"), 22000);
  ASSERT_TRUE(winsim::FindDrive(L'E'));
  EXPECT_EQ(*winsim::HostPath(L"E:\\x"), m.Root() + "/drive_e/x");
  EXPECT_EQ(*winsim::HostPath(L"C:\\x"), m.Root() + "/drive_c/x");
  winsim::EnsureMachine();
  EXPECT_EQ(*winsim::HostPath(L"E:\\x"), m.Root() + "/drive_e/x");
}

TEST(Paths, WindowsPathsMapToTheDrives) {
  FreshMachine m;
  struct Case {
    std::wstring in;
    std::wstring full;
  };
  winsim::SetCurrentWindowsDirectory(L"C:\\Windows");
  for (const Case& c : std::vector<Case>{
           {L"C:\\Windows\\System32", L"C:\\Windows\\System32"},
           {L"c:/windows/system32/", L"C:\\windows\\system32"},
           {L"C:\\a\\.\\b\\..\\c", L"C:\\a\\c"},
           {L"C:\\a\\..\\..\\b", L"C:\\b"},
           {L"\\\\?\\C:\\Temp", L"C:\\Temp"},
           {L"name.txt", L"C:\\Windows\\name.txt"},
           {L"\\Users", L"C:\\Users"},
           {L"C:file", L"C:\\Windows\\file"},
           {L"C:\\dir.\\file. ", L"C:\\dir\\file"},
           {L"z:\\etc\\hostname", L"Z:\\etc\\hostname"},
       }) {
    auto full = winsim::FullWindowsPath(c.in);
    ASSERT_TRUE(full) << winsim::ToUtf8(c.in);
    EXPECT_EQ(*full, c.full) << winsim::ToUtf8(c.in);
  }
  EXPECT_FALSE(winsim::FullWindowsPath(L"\\\\server\\share\\x"));
  EXPECT_FALSE(winsim::FullWindowsPath(L"Q:\\nothing"));
}

TEST(Paths, LookupIgnoresCaseAndKeepsIt) {
  FreshMachine m;
  EXPECT_EQ(*winsim::HostPath(L"c:\\WINDOWS\\system32"), m.Root() + "/drive_c/Windows/System32");
  EXPECT_EQ(*winsim::HostPath(L"C:\\Windows\\NewDir\\File.TXT"), m.Root() + "/drive_c/Windows/NewDir/File.TXT");
  EXPECT_EQ(*winsim::HostPath(L"Z:\\tmp"), "/tmp");
  EXPECT_EQ(winsim::WindowsPathOfHost(m.Root() + "/drive_c/Program Files"), L"C:\\Program Files");
  EXPECT_EQ(winsim::WindowsPathOfHost("/usr/bin/env"), L"Z:\\usr\\bin\\env");
  EXPECT_EQ(winsim::WindowsPathOfHost(m.Root() + "/drive_c"), L"C:\\");
}

TEST(Strings, WideTextLeavesAsUtf16AndUtf8) {
  std::wstring text = L"A\u00e9\u4e2d\U0001F600";
  std::string le = winsim::ToUtf16LeBytes(text);
  EXPECT_EQ(le.size(), 10u);  // the emoji is a surrogate pair
  EXPECT_EQ(winsim::FromUtf16LeBytes(le.data(), le.size()), text);
  EXPECT_EQ(winsim::FromUtf8(winsim::ToUtf8(text)), text);
  EXPECT_EQ(winsim::FromUtf8("\xff"), L"\xFFFD");
  EXPECT_TRUE(winsim::EqualsNoCase(L"Program Files \u00c9", L"PROGRAM files \u00e9"));
}

TEST(Errors, LastErrorIsPerThread) {
  SetLastError(5);
  std::thread([] {
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(2);
  }).join();
  EXPECT_EQ(GetLastError(), 5u);
}

TEST(Errors, SystemTextsEndWithCrLf) {
  for (DWORD code : {0u, 2u, 3u, 5u, 32u, 80u, 87u, 112u, 122u, 145u, 183u, 234u, 259u, 1004u, 1060u, 1062u, 1113u,
                     1602u, 1603u, 1605u, 1618u, 1619u, 1638u, 3010u, 12002u, 12007u, 12015u, 12029u, 12178u}) {
    wchar_t buf[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, 512, nullptr);
    ASSERT_GT(n, 2u) << code;
    EXPECT_EQ(std::wstring(buf + n - 2), L"\r\n") << code;
    char abuf[512];
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 1033, abuf, 512, nullptr), n) << code;
  }
  wchar_t buf[512];
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, buf, 512, nullptr);
  EXPECT_EQ(std::wstring(buf), L"The system cannot find the file specified.\r\n");
}

TEST(Errors, FormatMessageFailures) {
  wchar_t buf[8];
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 99999, 0, buf, 8, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 1049, buf, 8, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_LANG_NOT_FOUND));
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, buf, 8, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(FormatMessageW(0x80000000u | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, buf, 8, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
  LPWSTR allocated = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 5, 0,
                           reinterpret_cast<LPWSTR>(&allocated), 0, nullptr);
  ASSERT_TRUE(allocated);
  EXPECT_EQ(std::wstring(allocated, n), L"Access is denied.\r\n");
  LocalFree(allocated);
}
