// Forced removal of folder trees: scripts that retry until what was in use is free.
#include "FSUtilBase.h"
#include "ForceRemove.h"
#include "Log.h"

#include "fresh_machine.h"

#include <winsim/machine.h>
#include <winsim/security.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <chrono>
#include <cwchar>
#include <cstdlib>
#include <fstream>
#include <sstream>

using winsim::testing::FreshMachine;

namespace {

// Where an elevated removal writes its scripts: out of its user's reach.
const std::wstring kScripts = L"C:\\Windows\\Temp\\";

std::string ReadWindows(const std::wstring& path) {
  std::ifstream in(winsim::HostPath(path).value_or(""), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const std::wstring& path, const std::string& text) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << winsim::ToUtf8(path);
  DWORD n = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  CloseHandle(f);
}

// A fresh machine with a logger of its own; the records written so far.
class Removal : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_shared<Log::Logger>(L"C:\\ProgramData\\Logs", Log::Level::Info, 20971520, 50);
    Log::LoggerInstance() = logger_;
  }
  void TearDown() override { Log::LoggerInstance().reset(); }
  std::string Records() const {
    std::wstring file = logger_->GetCurrentFileName();
    return file.empty() ? "" : ReadWindows(file);
  }
  // The script files in a folder (the scripts' own by default), in name order.
  std::vector<std::wstring> Scripts(const std::wstring& folder = kScripts) const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"_hrm*.bat").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do names.push_back(data.cFileName);
    while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
  }
  static bool WaitGone(const std::wstring& path, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (PathFileExistsW(path.c_str())) {
      if (std::chrono::steady_clock::now() > end) return false;
      Sleep(100);
    }
    return true;
  }

  FreshMachine machine_;
  std::shared_ptr<Log::Logger> logger_;
};

}  // namespace

TEST_F(Removal, AFreeTreeGoesWithoutRecordsOrScripts) {
  ASSERT_TRUE(CreateDirectoryW(L"C:\\App", nullptr));
  ASSERT_TRUE(CreateDirectoryW(L"C:\\App\\bin", nullptr));
  Write(L"C:\\App\\a.txt", "a");
  Write(L"C:\\App\\bin\\b.dll", "b");
  DeleteFolderEx(L"C:\\App");
  EXPECT_FALSE(PathFileExistsW(L"C:\\App"));
  EXPECT_EQ(Records(), "");
  EXPECT_TRUE(Scripts().empty());
}

TEST_F(Removal, ScriptTexts) {
  using ForceRemove::detail::FileScript;
  using ForceRemove::detail::FolderScript;
  EXPECT_EQ(FileScript("_hrmf_001_0042.bat", "C:\\App\\100%.txt", "C:\\App"),
            "rem the script _hrmf_001_0042.bat will be removed after reboot \r\n"
            "\r\n"
            "timeout 2 \r\n"
            ":RepeatRemove \r\n"
            "if exist \"C:\\App\\100%%.txt\" del /f \"C:\\App\\100%%.txt\" \r\n"
            "if exist \"C:\\App\\100%%.txt\" timeout 5 \r\n"
            "if exist \"C:\\App\\100%%.txt\" goto RepeatRemove \r\n"
            "rmdir \"C:\\App\" \r\n"
            "exit");
  EXPECT_EQ(FolderScript("_hrmd_002_0042.bat", "C:\\A%B"),
            "rem the script _hrmd_002_0042.bat will be removed after reboot \r\n"
            "\r\n"
            "timeout 2 \r\n"
            ":RepeatRemove \r\n"
            "if exist \"C:\\A%%B\" rmdir \"C:\\A%%B\" \r\n"
            "if exist \"C:\\A%%B\" timeout 5 \r\n"
            "if exist \"C:\\A%%B\" goto RepeatRemove \r\n"
            "exit");
  std::string ansi;
  EXPECT_TRUE(ForceRemove::detail::ToAnsi(L"C:\\Caf\u00e9 \u20ac", ansi));
  EXPECT_EQ(ansi, "C:\\Caf\xe9 \x80");
  EXPECT_FALSE(ForceRemove::detail::ToAnsi(L"C:\\\u65e5\u672c", ansi));
  EXPECT_EQ(ansi, "C:\\??");
  // What the scripts hold: the OEM code page (437 here), which has "\u00e9" but no euro sign.
  std::string oem;
  EXPECT_TRUE(ForceRemove::detail::ToOem(L"C:\\Caf\u00e9", oem));
  EXPECT_EQ(oem, "C:\\Caf\x82");
  EXPECT_FALSE(ForceRemove::detail::ToOem(L"C:\\\u20ac", oem));
}

// The script names the folder in the code page the command interpreter reads it in.
TEST_F(Removal, AFolderNamedOutsideAsciiIsRemovedByItsScript) {
  const std::wstring folder = L"C:\\R\u00e9sum\u00e9";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  Write(folder + L"\\locked.ini", "x");
  ASSERT_TRUE(SetFileAttributesW((folder + L"\\locked.ini").c_str(), FILE_ATTRIBUTE_READONLY));
  std::vector<std::wstring> before = Scripts();
  DeleteFolderEx(folder);
  std::vector<std::wstring> after = Scripts();
  ASSERT_EQ(after.size(), before.size() + 2);  // the file's script and the folder's
  std::string texts;
  for (const auto& name : after) texts += ReadWindows(kScripts + name);
  EXPECT_NE(texts.find("\"C:\\R\x82sum\x82\\locked.ini\""), std::string::npos) << texts;
  EXPECT_TRUE(WaitGone(folder, 60));
}

TEST_F(Removal, ScriptNamesCountUpAndKeepTheHashOfTheTarget) {
  std::wstring first = MakeForceRemoveScriptPath("_hrmf", L"C:\\App\\x.dll").wstring();
  std::wstring second = MakeForceRemoveScriptPath("_hrmf", L"C:\\App\\x.dll").wstring();
  boost::wregex shape(L"C:\\\\Windows\\\\Temp\\\\_hrmf_(\\d{3,})_(\\d{4,10})\\.bat");
  boost::wsmatch a, b;
  ASSERT_TRUE(boost::regex_match(first, a, shape)) << winsim::ToUtf8(first);
  ASSERT_TRUE(boost::regex_match(second, b, shape));
  EXPECT_EQ(std::stoul(b[1].str()), std::stoul(a[1].str()) + 1);
  EXPECT_EQ(a[2].str(), b[2].str());
}

// The busy file of R\A\B: a file script, then a folder script for B, A and R; once the file is
// free the scripts take the tree away, and the next start deletes the scripts.
TEST_F(Removal, AFileHeldByAProcessGoesOnceThatProcessEnds) {
  for (const wchar_t* dir : {L"C:\\R", L"C:\\R\\A", L"C:\\R\\A\\B", L"C:\\Tools"})
    ASSERT_TRUE(CreateDirectoryW(dir, nullptr));
  Write(L"C:\\R\\A\\B\\f.dat", "busy");
  Write(L"C:\\R\\A\\free.txt", "free");
  std::wstring child = winsim::WindowsPathOfHost(winsim::testing::BinDir() + "/winsim_test_child");
  ASSERT_TRUE(CopyFileW(child.c_str(), L"C:\\Tools\\child.exe", FALSE));
  std::wstring line = L"C:\\Tools\\child.exe hold C:\\R\\A\\B\\f.dat 60000";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  // Wait until the child holds the file (an open for deletion fails then): a loaded machine
  // starts it late.
  bool held = false;
  for (int i = 0; i < 600 && !held; ++i) {
    HANDLE probe = CreateFileW(L"C:\\R\\A\\B\\f.dat", DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    held = probe == INVALID_HANDLE_VALUE;
    if (held) break;
    CloseHandle(probe);
    Sleep(50);
  }
  ASSERT_TRUE(held) << "the child never took the file";

  std::vector<std::wstring> before = Scripts();
  DeleteFolderEx(L"C:\\R\\");  // a trailing separator is not doubled
  EXPECT_FALSE(PathFileExistsW(L"C:\\R\\A\\free.txt"));
  ASSERT_TRUE(PathFileExistsW(L"C:\\R\\A\\B\\f.dat"));

  std::string records = Records();
  const char* expected[] = {
      "[_ForceRemoveFile]: force-removing file: \"C:\\\\R\\\\A\\\\B\\\\f.dat\"",
      "[_ForceRemoveDir]: force-removing dir: \"C:\\\\R\\\\A\\\\B\"",
      "[_ForceRemoveDir]: force-removing dir: \"C:\\\\R\\\\A\"",
      "[_ForceRemoveDir]: force-removing dir: \"C:\\\\R\\\\\"",
  };
  size_t at = 0;
  for (const char* e : expected) {
    size_t found = records.find(e, at);
    ASSERT_NE(found, std::string::npos) << e << "\n" << records;
    at = found;
  }
  EXPECT_NE(records.find("[DeleteFolderEx]: Failed to remove C:\\R\\A\\B\\f.dat. Error:32 (The process cannot "
                         "access the file because it is being used by another process.). Go to force removing ..."),
            std::string::npos)
      << records;
  EXPECT_NE(records.find("Failed to remove C:\\R\\A\\B. Error:145 (The directory is not empty.)"), std::string::npos);
  EXPECT_NE(records.find("Failed to remove C:\\R\\. Error:145"), std::string::npos);
  EXPECT_EQ(records.find("C:\\R\\\\"), std::string::npos);
  EXPECT_NE(records.find("[W]"), std::string::npos);

  std::vector<std::wstring> scripts = Scripts();
  ASSERT_EQ(scripts.size(), before.size() + 4);
  // The elevated scripts are out of the user's reach: none in the user's own temporary folder
  // (where the user could rewrite one before it runs), each with an access list of its own that
  // gives only administrators and the system a right, and no other host user may write or read.
  EXPECT_TRUE(Scripts(FSUtilBase::GetTempDir()).empty());
  for (const auto& name : scripts) {
    EXPECT_EQ(winsim::FileAccessList(kScripts + name), L"P(A;0;0x1f01ff;;;S-1-5-32-544)(A;0;0x1f01ff;;;S-1-5-18)");
    const auto mode = winsim::testing::HostFileMode(kScripts + name);
    ASSERT_TRUE(mode);
    EXPECT_EQ(*mode & 0066, 0u);
  }
  std::wstring fileScript;
  for (const auto& s : scripts)
    if (s.rfind(L"_hrmf_", 0) == 0) fileScript = s;
  ASSERT_FALSE(fileScript.empty());
  EXPECT_NE(ReadWindows(kScripts + fileScript).find("del /f \"C:\\R\\A\\B\\f.dat\""),
            std::string::npos);

  // The holder ends when the test says so, not after a time that a loaded machine may outrun.
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // Each folder's script retries every 5 s after the one below it is gone: B, A and R go one
  // after the other, some 20 s on an idle machine.
  EXPECT_TRUE(WaitGone(L"C:\\R\\A\\B\\f.dat", 30));
  EXPECT_TRUE(WaitGone(L"C:\\R", 60));

  // The scripts stay until the next start of Windows.
  EXPECT_EQ(Scripts().size(), scripts.size());
  std::string tool = winsim::testing::BinDir() + "/winsim";
  std::string command = "WINSIM_ROOT='" + machine_.Root() + "' '" + tool + "' reboot >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(Scripts().empty());
}

TEST_F(Removal, AReadOnlyFileIsRemovedByItsScript) {
  ASSERT_TRUE(CreateDirectoryW(L"C:\\RO", nullptr));
  Write(L"C:\\RO\\locked.ini", "x");
  ASSERT_TRUE(SetFileAttributesW(L"C:\\RO\\locked.ini", FILE_ATTRIBUTE_READONLY));
  DeleteFolderEx(L"C:\\RO");
  EXPECT_NE(Records().find("Failed to remove C:\\RO\\locked.ini. Error:5 (Access is denied.)"), std::string::npos);
  EXPECT_TRUE(WaitGone(L"C:\\RO", 60));
}

TEST_F(Removal, ATargetTheCodePageCannotNameGetsNoScript) {
  ASSERT_TRUE(CreateDirectoryW(L"C:\\W", nullptr));
  Write(L"C:\\W\\\u65e5\u672c.txt", "x");
  ASSERT_TRUE(SetFileAttributesW(L"C:\\W\\\u65e5\u672c.txt", FILE_ATTRIBUTE_READONLY));
  std::vector<std::wstring> before = Scripts();
  DeleteFolderEx(L"C:\\W");
  std::string records = Records();
  EXPECT_NE(records.find("force-removing file: \"C:\\\\W\\\\\xe6\x97\xa5\xe6\x9c\xac.txt\""), std::string::npos)
      << records;
  // The folder's script names only the folder, which the code page can hold.
  EXPECT_EQ(Scripts().size(), before.size() + 1);
  EXPECT_EQ(records.find("Start force-removing script: \"C:\\\\Windows\\\\Temp\\\\_hrmf"), std::string::npos);
}

// A file already holding the next name (left by an earlier run, or planted) is never rewritten or run.
TEST_F(Removal, AnExistingScriptNameIsNeverReused) {
  std::wstring drawn = MakeForceRemoveScriptPath("_hrmd", L"C:\\Gone").wstring();
  boost::wsmatch match;
  ASSERT_TRUE(boost::regex_search(drawn, match, boost::wregex(L"_hrmd_(\\d+)_(\\d+)\\.bat$")));
  unsigned next = std::stoul(match[1].str()) + 1;
  auto name = [&](unsigned counter) {
    wchar_t buf[64];
    std::swprintf(buf, 64, L"_hrmd_%03u_%ls.bat", counter, match[2].str().c_str());
    return kScripts + buf;
  };
  Write(name(next), "echo planted");
  _ForceRemoveDir(L"C:\\Gone");
  EXPECT_EQ(ReadWindows(name(next)), "echo planted");
  std::string script = ReadWindows(name(next + 1));
  EXPECT_EQ(script.rfind("rem the script ", 0), 0u) << script;
  EXPECT_NE(script.find("rmdir \"C:\\Gone\""), std::string::npos);
}
