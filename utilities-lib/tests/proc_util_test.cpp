// ProcUtil across real processes of the machine: the test child found by name and folder, its
// command line read, ended, its exit code read; and programs started with and without waiting.
#include "ProcUtil.h"

#include "fresh_machine.h"
#include "log_capture.h"

#include <winsim/filesystem.h>
#include <winsim/machine.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <memory>

using winsim::testing::FreshMachine;

namespace {

// The last part of this path, "Tarn PDF Desktop 14", is the folder filter that the tests pass to
// ProcUtil.
const std::wstring kProductFolder = L"C:\\Program Files\\Tarn PDF Desktop 14";

// Copies the built test child into the machine through its Z: drive.
void InstallChild(const std::wstring& windowsPath) {
  std::wstring from = winsim::WindowsPathOfHost(winsim::testing::BinDir() + "/winsim_test_child");
  // Takes everything before the last backslash, so C:\Tools\child.exe gives C:\Tools. The folder
  // has to exist before the copy.
  std::wstring folder = windowsPath.substr(0, windowsPath.find_last_of(L'\\'));
  winsim::filesystem::create_directories(folder);
  ASSERT_TRUE(CopyFileW(from.c_str(), windowsPath.c_str(), FALSE)) << GetLastError();
}

// Owns one started process and both of its handles. The command line is kept exactly as given, so
// that tests can compare it with what ProcUtil reads back.
struct Child {
  PROCESS_INFORMATION pi{};
  std::wstring line;
  explicit Child(const std::wstring& commandLine) : line(commandLine) {
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    // CreateProcessW may write into the command line buffer, so it gets a copy and the kept line
    // stays unchanged.
    std::wstring copy = line;
    EXPECT_TRUE(CreateProcessW(nullptr, &copy[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  }
  ~Child() {
    // A failed start leaves the handles null, and there is nothing to end or close.
    if (!pi.hProcess) return;
    TerminateProcess(pi.hProcess, 1);
    // Termination is asynchronous. Waiting here keeps the process from outliving the scope and
    // being found by a later step.
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  // Waits up to five seconds for the process to end. On a time-out it returns false and leaves the
  // code untouched.
  bool Ended(DWORD* code) const {
    if (WaitForSingleObject(pi.hProcess, 5000) != WAIT_OBJECT_0) return false;
    return GetExitCodeProcess(pi.hProcess, code) != FALSE;
  }
};

}  // namespace

TEST(ProcUtil, ErrorTexts) {
  FreshMachine m;
  EXPECT_EQ(ProcUtil::GetWin32ErrorTextW(0, 1033), L"0");
  // A code without a message text falls back to its decimal number: 0x12345 is 74565.
  EXPECT_EQ(ProcUtil::GetWin32ErrorTextW(0x12345, 1033), L"74565");
  EXPECT_EQ(ProcUtil::GetWin32ErrorTextW(ERROR_ACCESS_DENIED, 1033), L"Access is denied.");
  std::string narrow = "kept";
  // The narrow form reports an unknown code by returning false, and leaves the output string as it
  // was.
  EXPECT_FALSE(ProcUtil::GetWin32ErrorText(0x12345, narrow));
  EXPECT_EQ(narrow, "kept");
  EXPECT_TRUE(ProcUtil::GetWin32ErrorText(ERROR_FILE_NOT_FOUND, narrow));
  EXPECT_EQ(narrow, "The system cannot find the file specified.");
}

TEST(ProcUtil, Is64BitWindowsIsAskedOnce) {
  winsim::SetImageBitness(32);
  {
    FreshMachine m;
    EXPECT_TRUE(ProcUtil::Is64BitWindows());
  }
  // This machine declares a 32-bit system, yet the answer stays true, because the first result is
  // kept for the life of the process. The 64-bit machine therefore has to come first.
  FreshMachine m(nlohmann::json{{"os", {{"is64", false}}}});
  EXPECT_TRUE(ProcUtil::Is64BitWindows());  // remembered from the first call
  winsim::SetImageBitness(64);
}

TEST(ProcUtil, FindsReadsAndEndsProcessesByNameAndFolder) {
  FreshMachine m;
  const std::wstring inProduct = kProductFolder + L"\\child.exe";
  InstallChild(inProduct);
  InstallChild(L"C:\\Other\\child.exe");
  // The product path contains spaces and needs its quotes. The other command line has two spaces
  // before its number, which must come back unchanged.
  Child product(L"\"" + inProduct + L"\" sleep 30000");
  Child other(L"C:\\Other\\child.exe sleep  30000");
  const DWORD productPid = product.pi.dwProcessId, otherPid = other.pi.dwProcessId;

  // The name is matched without regard to case, and with no folder given both children are found.
  auto ids = ProcUtil::FindProcessIds(L"CHILD.exe");
  EXPECT_TRUE(ids.count(productPid) && ids.count(otherPid));
  EXPECT_TRUE(ProcUtil::FindProcessIds(L"").empty());
  EXPECT_EQ(ProcUtil::GetProcessPath(productPid), inProduct);
  EXPECT_EQ(ProcUtil::GetProcessPath(0x7FFFFFF0), L"");

  std::map<DWORD, std::wstring> lines;
  // The folder filter leaves only the product's child, and the map is keyed by process id.
  ProcUtil::GetProcessCommandLines(L"child.exe", lines, L"Tarn PDF Desktop 14");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[productPid], product.line);
  lines.clear();
  ProcUtil::GetProcessCommandLines(L"child.exe", lines, nullptr);
  EXPECT_EQ(lines[otherPid], other.line);
  lines.clear();
  ProcUtil::GetProcessCommandLines(L"Child.exe", lines, nullptr);  // exact match only
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(ProcUtil::GetProcessCommandLine(GetCurrentProcessId()), GetCommandLineW());

  // With true as the second argument the call only looks, so both children survive these checks.
  // The result then tells whether a match exists.
  EXPECT_TRUE(ProcUtil::FindOrTerminateProcess(L"Child.EXE", true, nullptr));
  EXPECT_TRUE(ProcUtil::FindOrTerminateProcess(L"child.exe", true, L"Tarn PDF Desktop 14"));
  EXPECT_FALSE(ProcUtil::FindOrTerminateProcess(L"child.exe", true, L"tarn pdf desktop 14"));  // folder case counts
  EXPECT_FALSE(ProcUtil::FindOrTerminateProcess(L"nothing.exe", true, nullptr));
  EXPECT_TRUE(ProcUtil::IsProcessRunning(L"child.exe", {}, L"Tarn PDF Desktop 14", false));
  // With the last argument true, a process counts only if it has one of the named modules loaded.
  // Its own executable is among its modules, so child.exe matches and other.dll does not.
  EXPECT_TRUE(ProcUtil::IsProcessRunning(L"child.exe", {L"child.exe"}, L"Tarn PDF Desktop 14", true));
  EXPECT_FALSE(ProcUtil::IsProcessRunning(L"child.exe", {L"other.dll"}, L"Tarn PDF Desktop 14", true));
  EXPECT_TRUE(ProcUtil::IsModuleLoaded(otherPid, {L"child.exe"}, L"", nullptr));

  // Ending by folder leaves the other one running.
  EXPECT_TRUE(ProcUtil::FindOrTerminateProcess(L"child.exe", false, L"Tarn PDF Desktop 14"));
  DWORD code = 99;
  ASSERT_TRUE(product.Ended(&code));
  // ProcUtil ends processes with exit code 0, while the Child destructor uses 1, so this value
  // shows which of them ended it.
  EXPECT_EQ(code, 0u);
  // A wait of zero only polls: WAIT_TIMEOUT means that the process is still running.
  EXPECT_EQ(WaitForSingleObject(other.pi.hProcess, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ProcUtil::FindOrTerminateProcess(L"nothing.exe", false, nullptr));  // true without a match

  EXPECT_TRUE(ProcUtil::TerminateProcessById(otherPid));
  ASSERT_TRUE(other.Ended(&code));
  EXPECT_EQ(code, 0u);
  // The process has already ended, so a second attempt to end it reports failure.
  EXPECT_FALSE(ProcUtil::TerminateProcessById(otherPid));
}

TEST(ProcUtil, ModulesOfAProcessThatCannotBeListed) {
  FreshMachine m(nlohmann::json{{"faults", {{"module_snapshot_error", ERROR_PARTIAL_COPY}}}});
  InstallChild(kProductFolder + L"\\child.exe");
  Child host(L"\"" + kProductFolder + L"\\child.exe\" sleep 30000");
  DWORD error = 0;
  // False alone could mean that the module is absent. The error output tells a list that could not
  // be read from a list without the module.
  EXPECT_FALSE(ProcUtil::IsModuleLoaded(host.pi.dwProcessId, {L"child.exe"}, L"", &error));
  EXPECT_EQ(error, DWORD(ERROR_PARTIAL_COPY));
  // A 64-bit host is taken to have the module loaded.
  EXPECT_TRUE(ProcUtil::IsProcessRunning(L"child.exe", {L"plugin.dll"}, L"Tarn PDF Desktop 14", true));
}

TEST(ProcUtil, ModuleListThatKeepsChangingEndsTheRetries) {
  FreshMachine m(nlohmann::json{{"faults", {{"module_snapshot_error", ERROR_BAD_LENGTH}}}});
  InstallChild(L"C:\\Tools\\child.exe");
  Child host(L"C:\\Tools\\child.exe sleep 30000");
  DWORD error = 0;
  // ERROR_BAD_LENGTH asks for another try, and here each try fails the same way. The call must
  // still return, with false and no error reported.
  EXPECT_FALSE(ProcUtil::IsModuleLoaded(host.pi.dwProcessId, {L"child.exe"}, L"", &error));
  EXPECT_EQ(error, 0u);
}

TEST(ProcUtil, CreateProcessWaitAndNoWait) {
  FreshMachine m;
  LogCapture log;
  Log::LoggerInstance()->SetDebugLevel();
  InstallChild(L"C:\\Tools\\child.exe");

  DWORD code = 0;
  // 3000000000 is above 2147483647, the largest signed 32-bit value, so it comes through only if
  // the exit code is handled as unsigned.
  EXPECT_TRUE(CreateProcessWait(L"C:\\Tools\\child.exe return 3000000000", 0, INFINITE, false, &code));
  EXPECT_EQ(code, 3000000000u);
  std::string fresh = log.Fresh();
  EXPECT_NE(fresh.find("[CreateProcessWait]: Created process PID:"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find(" C:\\Tools\\child.exe return 3000000000\r\n"), std::string::npos) << fresh;

  // Time-out: success, the program runs on, and the code read is STILL_ACTIVE.
  EXPECT_TRUE(CreateProcessWait(L"C:\\Tools\\child.exe sleep 30000", CREATE_NO_WINDOW, 300, false, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // No Child object owns this process, so the test first confirms that it still runs and then ends
  // it by name.
  EXPECT_TRUE(ProcUtil::FindOrTerminateProcess(L"child.exe", true, nullptr));
  EXPECT_TRUE(ProcUtil::FindOrTerminateProcess(L"child.exe", false, nullptr));

  // Drops the records of the successful starts, so that the checks below see only those of the
  // failures.
  log.Fresh();
  EXPECT_FALSE(CreateProcessWait(L"C:\\Nowhere\\missing.exe /x", 0, INFINITE, false, &code));
  EXPECT_NE(log.Fresh().find("[E]["), std::string::npos);
  EXPECT_FALSE(CreateProcessNoWait(L"C:\\Nowhere\\missing.exe", 0, false));
  EXPECT_NE(log.Fresh().find("[CreateProcessNoWait]: Failed to create process C:\\Nowhere\\missing.exe. Error:2 "
                             "The system cannot find the file specified.\r\n"),
            std::string::npos);
  EXPECT_TRUE(CreateProcessNoWait(L"C:\\Tools\\child.exe return 0", 0, false));
}

TEST(ProcUtil, StartExplorerOnlyWhenItIsNotRunning) {
  winsim::SetImageBitness(32);
  FreshMachine m;
  LogCapture log;
  Log::LoggerInstance()->SetDebugLevel();
  // A machine without the shell's program: nothing to start, and no failure to report.
  ProcUtil::StartExplorerIfNotRunning();
  std::string none = log.Fresh();
  EXPECT_EQ(none.find("[CreateProcessNoWait]"), std::string::npos) << none;
  EXPECT_NE(none.find("No shell program to start"), std::string::npos) << none;
  // The test child takes the shell's place and name, which makes the shell program available to
  // start.
  InstallChild(L"C:\\Windows\\explorer.exe");
  {
    // The shell (our child, under the shell's name) already runs: nothing is started.
    Child shell(L"C:\\Windows\\explorer.exe sleep 30000");
    // Empties the capture, so the count covers just the call made while the shell runs. The end of
    // this scope then stops the shell for the last call.
    log.Fresh();
    ProcUtil::StartExplorerIfNotRunning();
    EXPECT_EQ(CountOf(log.Fresh(), "Created process"), 0u);
  }
  ProcUtil::StartExplorerIfNotRunning();
  std::string fresh = log.Fresh();
  EXPECT_NE(fresh.find("[CreateProcessNoWait]: Created process PID:"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find(" explorer.exe\r\n"), std::string::npos) << fresh;
  // The bitness was set before the machine was made, so the test puts it back for those that
  // follow.
  winsim::SetImageBitness(64);
}
