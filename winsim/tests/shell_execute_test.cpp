#include "fresh_machine.h"
#include "process_support.h"
#include "winsim/machine.h"
#include "winsim/registry.h"
#include "winsim/shellapi.h"
#include "winsim/strings.h"
#include "winsim/windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using winsim::testing::FreshMachine;

namespace {

INT_PTR Code(HINSTANCE result) { return reinterpret_cast<INT_PTR>(result); }

void SetClassValue(const std::wstring& key, const std::wstring& text) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, text.c_str(),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WaitFor(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) return;  // already gone
  EXPECT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
  CloseHandle(process);
}

class ShellExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winsim::testing::InstallChild(L"C:\\Tools\\child.exe");
    std::ofstream(machine_.Host(L"C:\\Users\\User\\Documents\\report.tarndoc")) << "doc";
    std::ofstream(machine_.Host(L"C:\\Users\\User\\Documents\\notes.unknownext")) << "?";
    // The document type writes the command line it was started with.
    SetClassValue(L".tarndoc", L"Tarn.Document");
    SetClassValue(L"Tarn.Document\\shell\\open\\command", L"\"C:\\Tools\\child.exe\" cmdline C:\\line.txt \"%1\"");
    SetClassValue(L".halfdoc", L"Half.Document");  // a ProgID without a command
  }

  FreshMachine machine_;
};

TEST_F(ShellExecuteTest, OpensAddressesAndDocumentsAndRecordsThem) {
  EXPECT_GT(Code(ShellExecuteW(nullptr, L"open", L"https://example.test/help?x=1", nullptr, nullptr, SW_SHOWNORMAL)),
            32);
  EXPECT_GT(Code(ShellExecuteW(nullptr, L"open", L"report.tarndoc", nullptr, L"C:\\Users\\User\\Documents",
                               SW_SHOWNORMAL)),
            32);
  EXPECT_GT(Code(ShellExecuteW(nullptr, nullptr, L"C:\\Tools\\child.exe", L"return 3", nullptr, SW_HIDE)), 32);

  auto log = winsim::ShellExecuteLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["kind"], "url");
  EXPECT_EQ(log[0]["target"], "https://example.test/help?x=1");
  EXPECT_EQ(log[1]["kind"], "file");
  EXPECT_EQ(log[1]["target"], "C:\\Users\\User\\Documents\\report.tarndoc");
  EXPECT_EQ(log[1]["command"], "\"C:\\Tools\\child.exe\" cmdline C:\\line.txt \"C:\\Users\\User\\Documents\\report.tarndoc\"");
  EXPECT_EQ(log[2]["command"], "\"C:\\Tools\\child.exe\" return 3");
  EXPECT_EQ(log[2]["show"], SW_HIDE);
  WaitFor(log[1]["pid"].get<DWORD>());
  WaitFor(log[2]["pid"].get<DWORD>());
  // The document's program really ran, with the document on its command line.
  EXPECT_EQ(ReadHost(machine_.Host(L"C:\\line.txt")), log[1]["command"].get<std::string>());

  std::string out = machine_.Root() + "/shell-log.txt";
  ASSERT_EQ(std::system((winsim::testing::ProgramsDir() + "/winsim shell-log > " + out).c_str()), 0);
  std::string printed = ReadHost(out);
  EXPECT_NE(printed.find("url\topen\thttps://example.test/help?x=1\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("file\topen\tC:\\Users\\User\\Documents\\report.tarndoc\t\"C:\\Tools\\child.exe\""),
            std::string::npos)
      << printed;
}

TEST_F(ShellExecuteTest, FailuresAsWindowsReportsThem) {
  struct {
    const wchar_t* file;
    INT_PTR code;
  } cases[] = {
      {L"C:\\Users\\User\\Documents\\missing.tarndoc", SE_ERR_FNF},
      {L"C:\\NoSuchFolder\\missing.tarndoc", SE_ERR_PNF},
      {L"C:\\Users\\User\\Documents\\notes.unknownext", SE_ERR_NOASSOC},
      {L"", SE_ERR_FNF},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Code(ShellExecuteW(nullptr, L"open", c.file, nullptr, nullptr, SW_SHOWNORMAL)), c.code)
        << winsim::ToUtf8(c.file);
  std::ofstream(machine_.Host(L"C:\\Users\\User\\Documents\\half.halfdoc")) << "?";
  EXPECT_EQ(Code(ShellExecuteW(nullptr, L"open", L"C:\\Users\\User\\Documents\\half.halfdoc", nullptr, nullptr, 1)),
            SE_ERR_NOASSOC);
  EXPECT_EQ(Code(ShellExecuteW(nullptr, L"print", L"C:\\Users\\User\\Documents\\report.tarndoc", nullptr, nullptr, 1)),
            SE_ERR_NOASSOC);
  EXPECT_TRUE(winsim::ShellExecuteLog().empty());
}

}  // namespace
