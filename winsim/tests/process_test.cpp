#include "process_support.h"

#include "kernel/process_internal.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace winsim::testing;

namespace {

std::vector<std::wstring> Split(const wchar_t* line) {
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(line, &n);
  std::vector<std::wstring> out(argv, argv + n);
  LocalFree(argv);
  return out;
}

}  // namespace

TEST(CommandLine, SplitsAsWindowsDoes) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> args;
  } cases[] = {
      {L"prog a b", {L"prog", L"a", L"b"}},
      {L"prog  \t a\t\tb  ", {L"prog", L"a", L"b"}},
      {L"\"C:\\Program Files\\x.exe\" /quiet", {L"C:\\Program Files\\x.exe", L"/quiet"}},
      // The program name knows no escapes: it ends at its closing quote.
      {L"\"C:\\dir\\\"x y", {L"C:\\dir\\", L"x", L"y"}},
      {L"C:\\a\\b.exe\\ x", {L"C:\\a\\b.exe\\", L"x"}},
      {L"p \"a b\" c", {L"p", L"a b", L"c"}},
      {L"p a\\\\b", {L"p", L"a\\\\b"}},                 // backslashes without a quote stay
      {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},             // 2n+1 backslashes + quote: n and a quote
      {L"p \"a\\\\\" b", {L"p", L"a\\", L"b"}},         // 2n backslashes + quote: n and a toggle
      {L"p \"a\"\"b\" c", {L"p", L"a\"b", L"c"}},       // "" inside quotes is a quote
      {L"p \"\" x", {L"p", L"", L"x"}},                 // an empty argument
      {L"p a\"b c\"d", {L"p", L"ab cd"}},
      {L"p \"unterminated arg", {L"p", L"unterminated arg"}},
      {L"p /log=\"C:\\my logs\\x.log\" /s", {L"p", L"/log=C:\\my logs\\x.log", L"/s"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.line), c.args) << winsim::ToUtf8(c.line);

  FreshMachine m;
  wchar_t own[MAX_PATH];
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  EXPECT_EQ(Split(L""), std::vector<std::wstring>{own});  // an empty line names the program
  EXPECT_EQ(CommandLineToArgvW(L"x", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Process, ChildGetsTheRawCommandLineAndNoStaleOneReachesItsChildren) {
  FreshMachine m;
  InstallChild();
  const std::wstring line = L"C:\\Tools\\child.exe   cmdline \"C:\\out put.txt\"  \"a\"\"b\" \\\\\"x  ";
  EXPECT_EQ(RunToEnd(line), 0u);
  EXPECT_EQ(ReadWindowsFile(L"C:\\out put.txt"), line);
  // The grandchild reads its own line, not the one its parent was given.
  const std::wstring inner = L"child.exe cmdline C:\\inner.txt";
  EXPECT_EQ(RunToEnd(L"C:\\Tools\\child.exe spawn \"" + inner + L"\""), 0u);
  EXPECT_EQ(ReadWindowsFile(L"C:\\inner.txt"), inner);
}

TEST(Process, FullExitCodesReachTheParent) {
  FreshMachine m;
  InstallChild();
  struct Case {
    const wchar_t* args;
    DWORD code;
  } cases[] = {
      {L"return 420", 420},
      {L"return 1620", 1620},
      {L"exitprocess 0x80070005", 0x80070005u},
      {L"exitprocess 259", 259},
      {L"return 0", 0},
      {L"crash", 0xC0000005u},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RunToEnd(std::wstring(L"C:\\Tools\\child.exe ") + c.args), c.code) << winsim::ToUtf8(c.args);
}

// The registry is the system's, not the program's: a thread that still uses it while the exit
// runs the program's destructors finds it whole, and the program ends with its code.
TEST(Process, AThreadAtWorkInTheRegistryOutlivesTheExitsDestructors) {
  FreshMachine m;
  InstallChild();
  for (int run = 0; run < 10; ++run) EXPECT_EQ(RunToEnd(L"C:\\Tools\\child.exe registryatexit"), 0u) << run;
}

TEST(Process, RunningChildIsStillActiveAndTerminateSetsItsCode) {
  FreshMachine m;
  InstallChild();
  Started s;
  Start(s, L"C:\\Tools\\child.exe sleep 60000");
  ASSERT_TRUE(s.ok) << s.error;
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, 200), WAIT_TIMEOUT);
  auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(s.pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(GetProcessId(s.pi.hProcess), s.pi.dwProcessId);

  // A second handle from OpenProcess sees the same end.
  HANDLE other = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, s.pi.dwProcessId);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(TerminateProcess(other, 1));  // no PROCESS_TERMINATE right
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(TerminateProcess(s.pi.hProcess, 0xDEAD));
  EXPECT_EQ(WaitForSingleObject(other, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s.pi.hThread, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(other, &code));
  EXPECT_EQ(code, 0xDEADu);
  EXPECT_FALSE(TerminateProcess(s.pi.hProcess, 1));  // already gone
  CloseHandle(other);
}

// The process that `parent` started, once it is listed; 0 when none comes.
DWORD ChildOf(DWORD parent) {
  for (int i = 0; i < 200; ++i) {
    DWORD found = 0;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W e = {};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
      if (e.th32ParentProcessID == parent) found = e.th32ProcessID;
    CloseHandle(snap);
    if (found) return found;
    Sleep(20);
  }
  return 0;
}

// child.exe spawns a grandchild that sleeps: its pid (0 when none comes).
DWORD StartGrandchild(Started& s) {
  Start(s, L"C:\\Tools\\child.exe spawn \"child.exe sleep 60000\"");
  return s.ok ? ChildOf(s.pi.dwProcessId) : 0;
}

TEST(Process, ProcessOfAnotherParentIsWaitableWithItsCode) {
  FreshMachine m;
  InstallChild();
  // This process opens the grandchild it did not start.
  Started s;
  const DWORD grandchild = StartGrandchild(s);
  ASSERT_NE(grandchild, 0u) << s.error;
  HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, grandchild);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(TerminateProcess(h, 1620));
  EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, 1620u);
  EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(s.pi.hProcess, &code));
  EXPECT_EQ(code, 1620u);  // child.exe returns what its child ended with
  CloseHandle(h);
}

// A process that another program opens as it ends, after it recorded its exit code and before
// it is gone, still ends with that code: only a code left by an earlier process of the pid,
// written before this one began, is dropped by the open.
TEST(Process, AProcessOpenedAsItEndsKeepsTheCodeItRecorded) {
  FreshMachine m;
  InstallChild();
  Started s;
  const DWORD grandchild = StartGrandchild(s);
  ASSERT_NE(grandchild, 0u) << s.error;
  const std::string file = winsim::detail::ExitCodeFile(static_cast<int>(grandchild));
  auto leave = [&](const char* code) {
    FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(code, out);
    std::fclose(out);
  };
  struct stat st;

  leave("7\n");
  const timespec anHourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), anHourAgo, 0), 0);
  HANDLE early = OpenProcess(SYNCHRONIZE, FALSE, grandchild);
  ASSERT_NE(early, nullptr);
  EXPECT_NE(stat(file.c_str(), &st), 0) << "an earlier owner's code stays";
  CloseHandle(early);

  leave("1620\n");  // what the process's own exit writes first
  HANDLE late = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, grandchild);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(stat(file.c_str(), &st), 0) << "the process's own code is gone";
  kill(static_cast<pid_t>(grandchild), SIGKILL);
  EXPECT_EQ(WaitForSingleObject(late, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(late, &code));
  EXPECT_EQ(code, 1620u);
  CloseHandle(late);
  EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, 5000), WAIT_OBJECT_0);
}

// A wait that mixes processes with this process's own objects wakes for whichever comes first:
// the end of a process (its own child, or one opened by id) or an event set by another thread.
TEST(Process, WaitOnProcessesAndOwnObjectsWakesForEither) {
  FreshMachine m;
  InstallChild();
  struct Case {
    const char* what;
    const wchar_t* child;  // the process waited for
    bool opened;           // through OpenProcess rather than the handle of CreateProcessW
    bool waitAll;
    int setEventAfterMs;   // -1: never
    DWORD expected;
  };
  for (const Case& c : std::vector<Case>{
           {"an event set while the child sleeps", L"C:\\Tools\\child.exe sleep 30000", false, false, 100, WAIT_OBJECT_0 + 1},
           {"the same for a process opened by id", L"C:\\Tools\\child.exe sleep 30000", true, false, 100, WAIT_OBJECT_0 + 1},
           {"a child that ends while the event stays unset", L"C:\\Tools\\child.exe sleep 100", false, false, -1, WAIT_OBJECT_0},
           {"the same for a process opened by id", L"C:\\Tools\\child.exe sleep 100", true, false, -1, WAIT_OBJECT_0},
           {"all of an ended child and an event set later", L"C:\\Tools\\child.exe sleep 0", false, true, 300, WAIT_OBJECT_0},
           {"all of an ended child and an event never set", L"C:\\Tools\\child.exe sleep 0", true, true, -1, WAIT_TIMEOUT}}) {
    Started s;
    Start(s, c.child);
    ASSERT_TRUE(s.ok) << c.what;
    HANDLE process = c.opened ? OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, s.pi.dwProcessId) : s.pi.hProcess;
    ASSERT_NE(process, nullptr) << c.what;
    if (c.waitAll) {
      ASSERT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0) << c.what;
    }
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread setter([&] {
      if (c.setEventAfterMs < 0) return;
      Sleep(static_cast<DWORD>(c.setEventAfterMs));
      SetEvent(event);
    });
    HANDLE both[2] = {process, event};
    // Without a time-out: a wake that does not come shows as the other object, or as no answer.
    EXPECT_EQ(WaitForMultipleObjects(2, both, c.waitAll, c.expected == WAIT_TIMEOUT ? 500 : INFINITE), c.expected)
        << c.what;
    setter.join();
    TerminateProcess(s.pi.hProcess, 0);
    EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, 10000), WAIT_OBJECT_0) << c.what;
    if (c.opened) CloseHandle(process);
    CloseHandle(event);
  }
}

TEST(Process, ChildWithoutHandlesIsReapedInTheMachineItWasStartedIn) {
  FreshMachine a;
  InstallChild();
  Started s;
  Start(s, L"C:\\Tools\\child.exe sleep 300");
  ASSERT_TRUE(s.ok);
  const pid_t pid = static_cast<pid_t>(s.pi.dwProcessId);
  char digits[16];
  std::snprintf(digits, sizeof digits, "%010d", static_cast<int>(pid));
  const std::string codeFile = std::string("/.proc/exit-") + digits;
  CloseHandle(s.pi.hThread);
  CloseHandle(s.pi.hProcess);
  s.ok = false;
  {
    // Another machine is current when the child ends: its files are not the child's.
    FreshMachine b;
    std::filesystem::create_directories(b.Root() + "/.proc");
    std::ofstream(b.Root() + codeFile) << "7\n";
    for (int i = 0; i < 500 && kill(pid, 0) == 0; ++i) Sleep(10);
    ASSERT_NE(kill(pid, 0), 0) << "the child was not reaped";
    Sleep(100);
    EXPECT_TRUE(std::filesystem::exists(b.Root() + codeFile));
  }
  EXPECT_FALSE(std::filesystem::exists(a.Root() + codeFile));
}

TEST(Process, ImageIsFoundInWindowsSearchOrder) {
  FreshMachine m;
  InstallChild(L"C:\\Program Files\\My App\\child.exe");
  InstallChild(L"C:\\Windows\\System32\\child.exe");
  WriteWindowsFile(L"C:\\Tools\\notes.exe", "just text\r\n");
  // Unquoted path with blanks, ".exe" appended to a name without extension. The child splits its
  // line as Windows programs do, so its arguments start at "Files\My": it answers with its usage code.
  EXPECT_EQ(RunToEnd(L"C:\\Program Files\\My App\\child return 7"), 2u);
  EXPECT_EQ(RunToEnd(L"child return 8"), 8u);  // System32
  SetEnvironmentVariableW(L"PATH", L"C:\\Nowhere;C:\\Program Files\\My App");
  EXPECT_EQ(RunToEnd(L"\"child.exe\" return 9"), 9u);

  struct Case {
    const wchar_t* line;
    DWORD error;
  } failures[] = {
      {L"C:\\Tools\\missing.exe", ERROR_FILE_NOT_FOUND},
      {L"nothing-here /x", ERROR_FILE_NOT_FOUND},
      {L"C:\\Tools\\notes.exe", ERROR_BAD_EXE_FORMAT},
  };
  for (const auto& f : failures) {
    Started s;
    Start(s, f.line);
    EXPECT_FALSE(s.ok) << winsim::ToUtf8(f.line);
    EXPECT_EQ(s.error, f.error) << winsim::ToUtf8(f.line);
  }
  Started badDir;
  Start(badDir, L"child return 1", 0, nullptr, L"C:\\No\\Such\\Folder");
  EXPECT_FALSE(badDir.ok);
  EXPECT_EQ(badDir.error, static_cast<DWORD>(ERROR_DIRECTORY));
}

TEST(Environment, IsTheMachinesAndIsInheritedOrReplaced) {
  FreshMachine m;
  InstallChild();
  wchar_t buf[MAX_PATH];
  ASSERT_GT(GetEnvironmentVariableW(L"systemroot", buf, MAX_PATH), 0u);  // names ignore case
  EXPECT_STREQ(buf, L"C:\\Windows");
  EXPECT_EQ(GetEnvironmentVariableW(L"USERPROFILE", buf, MAX_PATH), 13u);
  EXPECT_STREQ(buf, L"C:\\Users\\User");
  EXPECT_EQ(GetEnvironmentVariableW(L"USERPROFILE", buf, 5), 14u);  // too small: the size with its NUL
  ASSERT_NE(std::getenv("HOME"), nullptr);
  EXPECT_EQ(GetEnvironmentVariableW(L"HOME", buf, MAX_PATH), 0u);  // never the host's variables
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
  GetEnvironmentVariableW(L"PROCESSOR_ARCHITECTURE", buf, MAX_PATH);
  EXPECT_STREQ(buf, L"AMD64");

  DWORD n = ExpandEnvironmentStringsW(L"%windir%\\x %NOPE% 100%", buf, MAX_PATH);
  EXPECT_STREQ(buf, L"C:\\Windows\\x %NOPE% 100%");
  EXPECT_EQ(n, std::wcslen(buf) + 1);

  ASSERT_TRUE(SetEnvironmentVariableW(L"Tarn_Setting", L"from parent"));
  EXPECT_EQ(RunToEnd(L"C:\\Tools\\child.exe env TARN_SETTING C:\\v.txt"), 0u);
  EXPECT_EQ(ReadWindowsFile(L"C:\\v.txt"), L"from parent");
  ASSERT_TRUE(SetEnvironmentVariableW(L"Tarn_Setting", nullptr));
  EXPECT_EQ(RunToEnd(L"C:\\Tools\\child.exe env TARN_SETTING C:\\v.txt"), 0u);
  EXPECT_EQ(ReadWindowsFile(L"C:\\v.txt"), L"<unset>");

  // An explicit block replaces the environment.
  const wchar_t block[] = L"ONLY=this\0SystemRoot=C:\\Windows\0";
  EXPECT_EQ(RunToEnd(L"C:\\Tools\\child.exe env only C:\\v.txt", CREATE_UNICODE_ENVIRONMENT, (LPVOID)block), 0u);
  EXPECT_EQ(ReadWindowsFile(L"C:\\v.txt"), L"this");
  EXPECT_EQ(RunToEnd(L"C:\\Tools\\child.exe env USERNAME C:\\v.txt", CREATE_UNICODE_ENVIRONMENT, (LPVOID)block), 0u);
  EXPECT_EQ(ReadWindowsFile(L"C:\\v.txt"), L"<unset>");

  LPWCH strings = GetEnvironmentStringsW();
  bool sawPath = false;
  for (LPWCH p = strings; *p; p += std::wcslen(p) + 1)
    if (std::wstring(p).rfind(L"Path=C:\\Windows\\system32;C:\\Windows;", 0) == 0) sawPath = true;
  FreeEnvironmentStringsW(strings);
  EXPECT_TRUE(sawPath);
}

TEST(Environment, ThirtyTwoBitImageSeesTheWowView) {
  FreshMachine m;
  winsim::SetImageBitness(32);
  std::wstring block = winsim::MachineEnvironmentBlock();
  winsim::SetImageBitness(64);
  auto has = [&](const std::wstring& entry) { return block.find(entry + L'\0') != std::wstring::npos; };
  EXPECT_TRUE(has(L"PROCESSOR_ARCHITECTURE=x86"));
  EXPECT_TRUE(has(L"PROCESSOR_ARCHITEW6432=AMD64"));
  EXPECT_TRUE(has(L"ProgramFiles=C:\\Program Files (x86)"));
  EXPECT_TRUE(has(L"ProgramW6432=C:\\Program Files"));
  EXPECT_TRUE(has(L"ProgramFiles(x86)=C:\\Program Files (x86)"));
}

TEST(Toolhelp, SnapshotListsTheChildWithItsParentAndModules) {
  FreshMachine m;
  InstallChild();
  Started s;
  Start(s, L"C:\\Tools\\child.exe sleep 60000");
  ASSERT_TRUE(s.ok);
  Sleep(100);  // until it runs its own image
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snap, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W e = {};
  EXPECT_FALSE(Process32FirstW(snap, &e));  // dwSize not set
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
  e.dwSize = sizeof e;
  bool sawChild = false, sawSelf = false;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == s.pi.dwProcessId) {
      sawChild = true;
      EXPECT_STREQ(e.szExeFile, L"child.exe");
      EXPECT_EQ(e.th32ParentProcessID, GetCurrentProcessId());
    }
    sawSelf = sawSelf || e.th32ProcessID == GetCurrentProcessId();
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(sawChild);
  EXPECT_TRUE(sawSelf);
  CloseHandle(snap);

  HANDLE mods = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, s.pi.dwProcessId);
  ASSERT_NE(mods, INVALID_HANDLE_VALUE);
  MODULEENTRY32W me = {};
  me.dwSize = sizeof me;
  ASSERT_TRUE(Module32FirstW(mods, &me));
  EXPECT_STREQ(me.szModule, L"child.exe");
  EXPECT_STREQ(me.szExePath, L"C:\\Tools\\child.exe");
  CloseHandle(mods);

  wchar_t path[MAX_PATH];
  DWORD size = MAX_PATH;
  ASSERT_TRUE(QueryFullProcessImageNameW(s.pi.hProcess, 0, path, &size));
  EXPECT_STREQ(path, L"C:\\Tools\\child.exe");
  EXPECT_EQ(size, 18u);
  TerminateProcess(s.pi.hProcess, 0);
}

// Module32FirstW/NextW (CreateToolhelp32Snapshot, TH32CS_SNAPMODULE): every module of the
// process, the image first, then each library it loaded, by its path. A library loaded with
// LoadLibraryW is listed for another process and for this one; the host's own libraries, which
// stand for the inside of the system, are not.
TEST(Toolhelp, ModuleListsNameTheLibrariesAProcessLoaded) {
  FreshMachine m;
  InstallChild(L"C:\\Program Files\\Office\\winword.exe");
  const std::wstring addIn = L"C:\\Program Files\\Tarn PDF Desktop 14\\creator-word-plugin.dll";
  std::filesystem::create_directories(std::filesystem::path(m.Host(addIn)).parent_path());
  std::filesystem::copy_file(std::string(WINSIM_PARTNER_DIR) + "/RevorSDK.dll", m.Host(addIn));
  auto modules = [](DWORD pid) {
    std::vector<std::pair<std::wstring, std::wstring>> out;
    HANDLE mods = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
    EXPECT_NE(mods, INVALID_HANDLE_VALUE) << GetLastError();
    if (mods == INVALID_HANDLE_VALUE) return out;
    MODULEENTRY32W me = {};
    me.dwSize = sizeof me;
    for (BOOL ok = Module32FirstW(mods, &me); ok; ok = Module32NextW(mods, &me)) {
      out.emplace_back(me.szModule, me.szExePath);
      EXPECT_EQ(me.th32ProcessID, pid ? pid : GetCurrentProcessId());
      EXPECT_NE(me.modBaseSize, 0u) << winsim::ToUtf8(me.szModule);
    }
    CloseHandle(mods);
    return out;
  };
  auto hostLibraries = [](const std::vector<std::pair<std::wstring, std::wstring>>& list) {
    size_t n = 0;
    for (auto& [name, path] : list) n += name.find(L".so") != std::wstring::npos;
    return n;
  };

  Started s;
  Start(s, L"\"C:\\Program Files\\Office\\winword.exe\" load \"" + addIn + L"\" C:\\loaded.txt 60000");
  ASSERT_TRUE(s.ok);
  for (int i = 0; i < 500 && !std::filesystem::exists(m.Host(L"C:\\loaded.txt")); ++i) Sleep(10);
  ASSERT_TRUE(std::filesystem::exists(m.Host(L"C:\\loaded.txt")));
  auto list = modules(s.pi.dwProcessId);
  ASSERT_EQ(list.size(), 2u) << winsim::ToUtf8(list.empty() ? L"" : list.back().second);
  EXPECT_EQ(list[0], (std::pair<std::wstring, std::wstring>{L"winword.exe", L"C:\\Program Files\\Office\\winword.exe"}));
  EXPECT_EQ(list[1], (std::pair<std::wstring, std::wstring>{L"creator-word-plugin.dll", addIn}));
  TerminateProcess(s.pi.hProcess, 0);
  WaitForSingleObject(s.pi.hProcess, 5000);

  // This process: its image and what it loaded, by the path it was loaded from.
  HMODULE own = LoadLibraryW(addIn.c_str());
  ASSERT_NE(own, nullptr);
  list = modules(0);
  EXPECT_EQ(hostLibraries(list), 0u);
  EXPECT_NE(std::find(list.begin(), list.end(), std::pair<std::wstring, std::wstring>{L"creator-word-plugin.dll", addIn}),
            list.end());
  FreeLibrary(own);
}

// A restart ends every program of the machine ("Shutting Down": the processes get the session's
// end and are ended); a host tool that only runs with the machine's root in its environment, as
// a harness's "tee", is not one of its programs and stays.
TEST(Reboot, EndsTheMachinesProgramsAndLeavesHostTools) {
  FreshMachine m;
  InstallChild();
  Started program;
  Start(program, L"C:\\Tools\\child.exe sleep 60000");
  ASSERT_TRUE(program.ok);
  ASSERT_NE(std::getenv("WINSIM_ROOT"), nullptr);
  pid_t tool = 0;
  char name[] = "sleep", seconds[] = "60";
  char* argv[] = {name, seconds, nullptr};
  ASSERT_EQ(posix_spawn(&tool, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  Sleep(200);  // until both run their own images
  const std::string out = m.Root() + "/reboot.out";
  const int rc = std::system(("'" + ProgramsDir() + "/winsim' reboot >'" + out + "' 2>&1").c_str());
  std::ifstream log(out);
  const std::string printed((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << printed;
  EXPECT_EQ(WaitForSingleObject(program.pi.hProcess, 10000), WAIT_OBJECT_0) << printed;
  EXPECT_NE(printed.find("ended child.exe"), std::string::npos) << printed;
  EXPECT_EQ(waitpid(tool, nullptr, WNOHANG), 0) << printed;  // still running
  EXPECT_EQ(printed.find("sleep"), std::string::npos) << printed;
  kill(tool, SIGKILL);
  waitpid(tool, nullptr, 0);
}

TEST(Process, OpenAndSessionOfMissingProcessesFail) {
  FreshMachine m;
  DWORD session = 7;
  EXPECT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  EXPECT_EQ(session, 1u);
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);
  const DWORD unused = 0x3FFFFFF0;  // above any pid the host hands out
  EXPECT_FALSE(ProcessIdToSessionId(unused, &session));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, unused), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 0), WAIT_TIMEOUT);
}

TEST(Modules, FileNameAndHandlesFollowWindowsRules) {
  FreshMachine m;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::wstring own = winsim::WindowsPathOfHost(exe);
  ASSERT_EQ(own.substr(0, 3), L"Z:\\");
  wchar_t buf[MAX_PATH];
  EXPECT_EQ(GetModuleFileNameW(nullptr, buf, MAX_PATH), own.size());
  EXPECT_EQ(buf, own);
  // Cut: NUL-terminated, the size returned, ERROR_INSUFFICIENT_BUFFER.
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(nullptr, buf, 5), 5u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::wstring(buf), own.substr(0, 4));

  HMODULE ntdll = GetModuleHandleW(L"NTDLL.DLL");
  ASSERT_NE(ntdll, nullptr);
  EXPECT_EQ(ntdll, GetModuleHandleW(L"ntdll"));
  EXPECT_NE(GetModuleHandleW(L"kernel32.dll"), nullptr);
  EXPECT_NE(GetModuleHandleW(L"kernel32.dll"), ntdll);
  ASSERT_GT(GetModuleFileNameW(ntdll, buf, MAX_PATH), 0u);
  EXPECT_STREQ(buf, L"C:\\Windows\\System32\\ntdll.dll");
  EXPECT_EQ(GetModuleHandleW(L"nosuch.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

namespace {
DWORD WINAPI ThreadBody(LPVOID arg) {
  Sleep(50);
  if (arg) ExitThread(0xC0FFEE);
  return 77;
}
}  // namespace

TEST(Threads, HandlesAreWaitableAndKeepTheExitCode) {
  for (bool viaExitThread : {false, true}) {
    DWORD tid = 0;
    HANDLE t = CreateThread(nullptr, 0, ThreadBody, viaExitThread ? &tid : nullptr, 0, &tid);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(tid, GetCurrentThreadId());
    EXPECT_EQ(GetThreadId(t), tid);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, viaExitThread ? 0xC0FFEEu : 77u);
    CloseHandle(t);
  }
  HANDLE suspended = CreateThread(nullptr, 0, ThreadBody, nullptr, CREATE_SUSPENDED, nullptr);
  EXPECT_EQ(WaitForSingleObject(suspended, 150), WAIT_TIMEOUT);
  EXPECT_EQ(ResumeThread(suspended), 1u);
  EXPECT_EQ(WaitForSingleObject(suspended, 5000), WAIT_OBJECT_0);
  CloseHandle(suspended);
}
