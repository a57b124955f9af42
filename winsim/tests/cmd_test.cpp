#include "process_support.h"

#include <chrono>
#include <cstdio>

using namespace winsim::testing;

namespace {

// Runs a batch file through CreateProcessW, as a setup program does.
DWORD RunBatch(const std::wstring& path, const std::string& text, DWORD flags = CREATE_NO_WINDOW) {
  WriteWindowsFile(path, text);
  return RunToEnd(L"\"" + path + L"\"", flags);
}

std::string Crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += lines[i] + (i + 1 < lines.size() ? "\r\n" : "");
  return out;
}

}  // namespace

TEST(Cmd, ExitCodesOfCommandLines) {
  FreshMachine m;
  struct Case {
    const wchar_t* line;
    DWORD code;
  } cases[] = {
      {L"cmd.exe /c exit 1620", 1620},
      {L"cmd /d /q /c \"exit /b 0x80070005\"", 0x80070005u},
      {L"cmd.exe /c exit -1", 0xFFFFFFFFu},
      {L"C:\\Windows\\System32\\cmd.exe /c nosuchprogram", 9009},
      {L"cmd.exe /c if exist C:\\Windows exit 3", 3},
      {L"cmd.exe /c if not exist C:\\Nothing\\* (exit 4) else exit 5", 4},
      {L"cmd.exe /c exit 2 || exit 6", 2},
      {L"cmd.exe /c (echo x > nul) && exit 7", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(RunToEnd(c.line, CREATE_NO_WINDOW), c.code) << winsim::ToUtf8(c.line);
}

TEST(Cmd, ForcedRemovalScriptsDeleteTheirTargetsAndEnd) {
  FreshMachine m;
  WriteWindowsFile(L"C:\\Program Files\\Tarn 100%\\bin\\app.dll", "busy");
  WriteWindowsFile(L"C:\\Program Files\\Tarn 100%\\keep\\x.txt", "x");
  std::wstring temp = L"C:\\Users\\User\\AppData\\Local\\Temp";
  // The file script and the folder script as the removal code writes them (percent signs doubled).
  std::string fileScript = Crlf({"rem the script _hrmf_001_1234.bat will be removed after reboot ", "",
                                 "timeout 2 ", ":RepeatRemove ",
                                 "if exist \"C:\\Program Files\\Tarn 100%%\\bin\\app.dll\" del \"C:\\Program Files\\Tarn 100%%\\bin\\app.dll\" ",
                                 "if exist \"C:\\Program Files\\Tarn 100%%\\bin\\app.dll\" timeout 5 ",
                                 "if exist \"C:\\Program Files\\Tarn 100%%\\bin\\app.dll\" goto RepeatRemove ",
                                 "rmdir \"C:\\Program Files\\Tarn 100%%\\bin\" ", "exit"});
  std::string dirScript = Crlf({"rem the script _hrmd_002_5678.bat will be removed after reboot ", "", "timeout 2 ",
                                ":RepeatRemove ",
                                "if exist \"C:\\Program Files\\Tarn 100%%\\keep\" rmdir \"C:\\Program Files\\Tarn 100%%\\keep\" ",
                                "if exist \"C:\\Program Files\\Tarn 100%%\\keep\" timeout 5 ",
                                "if exist \"C:\\Program Files\\Tarn 100%%\\keep\" goto RepeatRemove ", "exit"});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunBatch(temp + L"\\_hrmf_001_1234.bat", fileScript), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_FALSE(WindowsPathExists(L"C:\\Program Files\\Tarn 100%\\bin"));
  EXPECT_TRUE(WindowsPathExists(temp + L"\\_hrmf_001_1234.bat"));  // the script stays until the reboot

  // A folder that never empties keeps its script retrying; it ends once the folder goes.
  Started s;
  WriteWindowsFile(temp + L"\\_hrmd_002_5678.bat", dirScript);
  Start(s, L"\"" + temp + L"\\_hrmd_002_5678.bat\"", CREATE_NO_WINDOW);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, 4000), WAIT_TIMEOUT);
  std::filesystem::remove(*winsim::HostPath(L"C:\\Program Files\\Tarn 100%\\keep\\x.txt"));
  EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(WindowsPathExists(L"C:\\Program Files\\Tarn 100%\\keep"));
}

TEST(Cmd, BatchLanguageOfSetupScripts) {
  FreshMachine m;
  WriteWindowsFile(L"C:\\Data\\a.tmp", "a");
  WriteWindowsFile(L"C:\\Data\\b.TMP", "b");
  WriteWindowsFile(L"C:\\Data\\keep.txt", "k");
  WriteWindowsFile(L"C:\\Data\\sub\\c.tmp", "c");
  WriteWindowsFile(L"C:\\Tree\\x\\y\\z.txt", "z");
  std::string script = Crlf({
      "@echo off",
      ":: a comment",
      "rem another",
      "set GREETING=hello there",
      "echo %GREETING% from %~nx0> \"%~dp0out.txt\"",
      "echo.>> \"%~dp0out.txt\"",
      "del /q C:\\Data\\*.tmp",
      "if exist C:\\Data\\sub\\c.tmp echo sub kept>> \"%~dp0out.txt\"",
      "rd C:\\Tree 2> nul",
      "if errorlevel 1 echo not empty>> \"%~dp0out.txt\"",
      "rmdir /s /q \"C:\\Tree\"",
      "ping -n 2 127.0.0.1 > nul",
      "goto :skip",
      "exit /b 1",
      ":skip",
      "call :sub 42",
      "if \"%RESULT%\"==\"42\" goto done",
      "exit /b 2",
      ":sub",
      "set RESULT=%1",
      "goto :eof",
      ":done",
      "del \"%~f0\"",
      "exit /b 1620",
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunBatch(L"C:\\Scripts\\My Job.cmd", script), 1620u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(ReadWindowsFile(L"C:\\Scripts\\out.txt"), L"hello there from My Job.cmd\r\n\r\nsub kept\r\nnot empty\r\n");
  EXPECT_FALSE(WindowsPathExists(L"C:\\Data\\a.tmp"));
  EXPECT_FALSE(WindowsPathExists(L"C:\\Data\\b.TMP"));  // wildcards ignore case
  EXPECT_TRUE(WindowsPathExists(L"C:\\Data\\keep.txt"));
  EXPECT_FALSE(WindowsPathExists(L"C:\\Tree"));
  EXPECT_FALSE(WindowsPathExists(L"C:\\Scripts\\My Job.cmd"));  // it deleted itself
}

TEST(Cmd, StartLaunchesWithoutWaiting) {
  FreshMachine m;
  InstallChild();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunToEnd(L"cmd.exe /c start \"\" \"C:\\Tools\\child.exe\" sleep 3000", CREATE_NO_WINDOW), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(RunToEnd(L"cmd.exe /c start \"\" /wait C:\\Tools\\child.exe return 12 & exit", CREATE_NO_WINDOW), 12u);
}

TEST(WinsimRun, PrintsTheFullExitCode) {
  FreshMachine m;
  std::string command = "WINSIM_ROOT='" + m.Root() + "' '" + ProgramsDir() + "/winsim' run --code \"cmd.exe /c exit 1620\"";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[256];
  std::string output;
  while (fgets(buf, sizeof buf, pipe)) output += buf;
  int status = pclose(pipe);
  EXPECT_EQ(output, "1620\n");
  EXPECT_EQ(WEXITSTATUS(status), 1620 % 256);
}
