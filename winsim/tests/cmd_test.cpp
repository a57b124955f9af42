#include "process_support.h"

#include <chrono>
#include <csignal>
#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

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

// cmd.exe reads a batch file in the machine's OEM code page, as Windows does: the same bytes name
// other folders under 437 and 850, and UTF-8 is not guessed.
TEST(Cmd, BatchFilesAreReadInTheOemCodePage) {
  struct Case {
    int codePage;  // 0: the default
    const char* bytes;
    const wchar_t* folder;
  } cases[] = {
      {0, "C:\\Caf\x82", L"C:\\Caf\u00e9"},
      {0, "C:\\x\x9b", L"C:\\x\u00a2"},
      {850, "C:\\x\x9b", L"C:\\x\u00f8"},
      {0, "C:\\u\xc3\xa9", L"C:\\u\u251c\u2310"},
  };
  for (const auto& c : cases) {
    nlohmann::json facts = nlohmann::json::object();
    if (c.codePage) facts["locale"] = {{"user", 1033}, {"system", 1033}, {"ui", 1033}, {"oem_codepage", c.codePage}};
    FreshMachine m(facts);
    EXPECT_EQ(RunBatch(L"C:\\make.bat", std::string("mkdir \"") + c.bytes + "\"\r\n"), 0u) << c.bytes;
    EXPECT_TRUE(WindowsPathExists(c.folder)) << winsim::ToUtf8(c.folder);
  }
}

// Idioms of setup scripts, each as cmd.exe has it: chcp changes the page the following lines are
// read in (chcp's documentation: the console code page), the null device exists in every folder,
// and "file\" names no file (the file functions refuse it with ERROR_INVALID_NAME).
TEST(Cmd, DevicesSeparatorsBlocksAndTheCodePage) {
  FreshMachine m;
  WriteWindowsFile(L"C:\\f.txt", "f");
  struct Case {
    const char* script;  // a batch file's bytes
    DWORD code;
    const wchar_t* file;      // a file it leaves
    const char* content;      // with these bytes
  } cases[] = {
      {"chcp 1252 >nul\r\nmkdir \"C:\\Caf\xe9\"\r\n", 0, L"C:\\Caf\u00e9", nullptr},
      {"chcp 65001 >nul\r\nmkdir \"C:\\u\xc3\xa9\"\r\n", 0, L"C:\\u\u00e9", nullptr},
      {"chcp 1252 >nul\r\nchcp> C:\\page.txt\r\n", 0, L"C:\\page.txt", "Active code page: 1252\r\n"},
      {"chcp 12 >nul\r\n", 1, nullptr, nullptr},
      {"type nul > C:\\empty.txt 2> C:\\type-err.txt\r\n", 0, L"C:\\type-err.txt", ""},
      {"type nul > C:\\empty.txt\r\n", 0, L"C:\\empty.txt", ""},
      {"if exist nul exit /b 3\r\n", 3, nullptr, nullptr},
      {"if exist C:\\Windows\\nul exit /b 4\r\n", 4, nullptr, nullptr},
      {"if exist C:\\NoSuchDir\\nul exit /b 4\r\nexit /b 5\r\n", 5, nullptr, nullptr},
      {"if exist \"C:\\f.txt\\\" (exit /b 6) else exit /b 7\r\n", 7, nullptr, nullptr},
      {"if exist \"C:\\Windows\\\" exit /b 8\r\n", 8, nullptr, nullptr},
      {"(echo x)> C:\\paren.txt\r\n", 0, L"C:\\paren.txt", "x\r\n"},
      {"(echo a& echo b)>> C:\\block.txt\r\n", 0, L"C:\\block.txt", "a\r\nb\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunBatch(L"C:\\idiom.bat", std::string("@echo off\r\n") + c.script), c.code) << c.script;
    if (!c.file) continue;
    EXPECT_TRUE(WindowsPathExists(c.file)) << c.script;
    if (c.content) {
      EXPECT_EQ(ReadHost(*winsim::HostPath(c.file)), c.content) << c.script;
    }
  }
}

TEST(WinsimRun, PrintsTheFullExitCodeAndFailsWhenItIsNotZero) {
  FreshMachine m;
  // A shell sees 8 bits: a code whose low byte is 0 must still read as a failure.
  struct Case {
    DWORD code;
    int status;
  } cases[] = {{1620, 1620 % 256}, {256, 1}, {0x10000, 1}, {3010, 3010 % 256}, {0, 0}};
  for (const auto& c : cases) {
    std::string command = "WINSIM_ROOT='" + m.Root() + "' '" + ProgramsDir() + "/winsim' run --code \"cmd.exe /c exit " +
                          std::to_string(c.code) + "\"";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[256];
    std::string output;
    while (fgets(buf, sizeof buf, pipe)) output += buf;
    int status = pclose(pipe);
    EXPECT_EQ(output, std::to_string(c.code) + "\n");
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.code;
  }
}

TEST(WinsimRun, StoppingItEndsTheProgramItRuns) {
  FreshMachine m;
  InstallChild();
  for (int sig : {SIGTERM, SIGINT}) {
    const std::wstring name = L"Local\\run-stop-" + std::to_wstring(sig);
    const std::wstring ready = L"C:\\run-stop-" + std::to_wstring(sig) + L".txt";
    std::string line = "C:\\Tools\\child.exe mutex " + winsim::ToUtf8(name) + " " + winsim::ToUtf8(ready);
    std::string tool = ProgramsDir() + "/winsim";
    pid_t pid = fork();
    if (pid == 0) {
      execl(tool.c_str(), tool.c_str(), "run", line.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 300 && !WindowsPathExists(ready); ++i) Sleep(20);
    ASSERT_TRUE(WindowsPathExists(ready));
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);  // the program holds it
    kill(pid, sig);
    int status = 0;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    // The holder is gone: its mutex is abandoned to us.
    EXPECT_EQ(WaitForSingleObject(mutex, 2000), WAIT_ABANDONED);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  }
}

// Redirections and mkdir make files only where the machine may write, as CreateFileW and
// CreateDirectoryW do: never on the host's read-only drive, never through a link that leads out of
// the machine. cmd.exe then says "Access is denied." and the command fails.
TEST(Cmd, RedirectionsAndFoldersStayOffDrivesTheMachineMayNotWrite) {
  const std::string& scratch = ProcessScratchFolder("cmd-host-drive");
  const std::wstring host = L"Z:" + winsim::FromUtf8(scratch);
  FreshMachine m;
  PlantLink(L"C:\\ProgramData\\out", scratch);
  struct Case {
    std::wstring line;
    const char* left;  // what must not appear in the host folder
  } cases[] = {
      {L"echo x> \"" + host + L"\\redirected.txt\"", "redirected.txt"},
      {L"echo x>> \"" + host + L"\\appended.txt\"", "appended.txt"},
      {L"mkdir \"" + host + L"\\made\"", "made"},
      {L"mkdir \"" + host + L"\\a\\b\"", "a"},
      {L"echo x> C:\\ProgramData\\out\\linked.txt", "linked.txt"},
      {L"mkdir C:\\ProgramData\\out\\linked-folder", "linked-folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(winsim::ToUtf8(c.line));
    WriteWindowsFile(L"C:\\ProgramData\\t.bat", "@echo off\r\n(" + winsim::ToUtf8(c.line) + ") 2> C:\\ProgramData\\err.txt\r\n");
    EXPECT_EQ(RunToEnd(L"cmd.exe /c C:\\ProgramData\\t.bat", CREATE_NO_WINDOW), 1u);
    EXPECT_EQ(ReadHost(*winsim::HostPath(L"C:\\ProgramData\\err.txt")), "Access is denied.\r\n");
    EXPECT_FALSE(std::filesystem::exists(scratch + "/" + c.left));
  }
  // Inside the machine both still work.
  EXPECT_EQ(RunBatch(L"C:\\ProgramData\\ok.bat", "@echo off\r\nmkdir C:\\Made\\Deep\r\necho y> C:\\Made\\Deep\\f.txt\r\n"), 0u);
  EXPECT_EQ(ReadHost(*winsim::HostPath(L"C:\\Made\\Deep\\f.txt")), "y\r\n");
}
