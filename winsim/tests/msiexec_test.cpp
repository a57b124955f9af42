// msiexec.exe as a process of the machine, and the winsim tool's list of products.
#include "fresh_machine.h"
#include "msi_fixtures.h"
#include "process_support.h"
#include "winsim/msi.h"
#include "winsim/strings.h"
#include "winsim/windows.h"
#include "winsim/winsvc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

using winsim::testing::FreshMachine;
using winsim::testing::PlaceFixture;
using winsim::testing::RunToEnd;

namespace {

// The product code under which two-features-1.0-x86.msi registers itself. The first test installs
// by package path but queries and removes by this code, so both ways of naming the product are
// exercised.
const wchar_t kV10[] = L"{5E7A1C00-0000-4000-8000-000000010086}";

// A folder has attributes too, so this answers for folders as well as files. A failed lookup of
// any kind counts as absent.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Collects what the tool prints to stdout. An empty string means that nothing was printed or that
// the pipe did not open, as the tool's exit status is not looked at.
std::string Products() {
  std::string out;
  // The single quotes keep a build path with blanks one word for the shell.
  FILE* pipe = popen(("'" + winsim::testing::ProgramsDir() + "/winsim' products").c_str(), "r");
  if (!pipe) return out;
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST(Msiexec, InstallsListsAndRemovesAProduct) {
  FreshMachine machine;
  PlaceFixture("two-features-1.0-x86.msi", L"C:\\Users\\Public\\Downloads\\Two Features 1.0.msi");
  ASSERT_TRUE(Exists(L"C:\\Windows\\System32\\msiexec.exe"));
  EXPECT_EQ(RunToEnd(L"msiexec.exe /i \"C:\\Users\\Public\\Downloads\\Two Features 1.0.msi\" /qn /norestart "
                     L"ADDLOCAL=Core,Extras /l*v C:\\Users\\Public\\install.log"),
            0u);
  // The package is an x86 one, so its files land under Program Files (x86).
  const std::wstring dir = L"C:\\Program Files (x86)\\Two Features\\";
  for (const wchar_t* f : {L"core.txt", L"big.bin", L"extras\\extra.txt"}) EXPECT_TRUE(Exists(dir + f));
  // Comparing the whole output also shows that a fresh machine lists no other product.
  EXPECT_EQ(Products(), "{5E7A1C00-0000-4000-8000-000000010086}  1.0.0  Two Features\n"
                        "    Core: local\n"
                        "    Extras: local\n");
  const std::wstring log = winsim::testing::ReadWindowsFile(L"C:\\Users\\Public\\install.log");
  EXPECT_NE(log.find(L"Installation completed successfully."), std::wstring::npos);

  // The uninstall entry's own command, and a second removal of what is gone.
  EXPECT_EQ(RunToEnd(std::wstring(L"msiexec.exe /x ") + kV10 + L" /qn"), 0u);
  // The folder itself must go, not just the three files in it.
  EXPECT_FALSE(Exists(dir));
  EXPECT_EQ(Products(), "");
  EXPECT_EQ(MsiQueryProductStateW(kV10), INSTALLSTATE_UNKNOWN);
  EXPECT_EQ(RunToEnd(std::wstring(L"msiexec.exe /uninstall ") + kV10 + L" /quiet"),
            static_cast<DWORD>(ERROR_UNKNOWN_PRODUCT));
}

TEST(Msiexec, SwitchesAndExitCodes) {
  FreshMachine machine;
  PlaceFixture("two-features-1.0-x86.msi", L"C:\\Packages\\tf.msi");
  PlaceFixture("needs-reboot.msi", L"C:\\Packages\\reboot.msi");
  struct Case {
    const wchar_t* line;
    DWORD code;
  };
  // The lines run in order on one machine, and later ones depend on earlier ones. The first /fa
  // expects ERROR_UNKNOWN_PRODUCT, which holds only if none of the rejected lines before it
  // installed tf.msi; the same line succeeds once the /quiet line has installed it.
  for (const Case& c : std::vector<Case>{
           {L"msiexec.exe /bogus C:\\Packages\\tf.msi", ERROR_INVALID_COMMAND_LINE},
           {L"msiexec.exe /i", ERROR_INVALID_COMMAND_LINE},
           {L"msiexec.exe /qn", ERROR_INVALID_COMMAND_LINE},
           {L"msiexec.exe /i C:\\Packages\\tf.msi /x C:\\Packages\\tf.msi", ERROR_INVALID_COMMAND_LINE},
           {L"msiexec.exe /i C:\\Packages\\tf.msi /l*z C:\\x.log", ERROR_INVALID_COMMAND_LINE},
           {L"msiexec.exe /i C:\\Packages\\missing.msi /qn", ERROR_INSTALL_PACKAGE_OPEN_FAILED},
           {L"msiexec.exe /fa C:\\Packages\\tf.msi /qn", ERROR_UNKNOWN_PRODUCT},
           {L"msiexec.exe /i C:\\Packages\\tf.msi /quiet INSTALLDIR=\"C:\\Two Apps\"", ERROR_SUCCESS},
           {L"msiexec.exe /fa C:\\Packages\\tf.msi /qn", ERROR_SUCCESS},
           {L"msiexec.exe /fp {5E7A1C00-0000-4000-8000-000000010086} /qn", ERROR_SUCCESS},
           {L"msiexec.exe /i C:\\Packages\\reboot.msi /qn /norestart", ERROR_SUCCESS_REBOOT_REQUIRED},
       })
    EXPECT_EQ(RunToEnd(c.line), c.code) << winsim::ToUtf8(c.line);
  // The files are still in the folder given by INSTALLDIR after two repairs that did not name it.
  EXPECT_TRUE(Exists(L"C:\\Two Apps\\core.txt"));
  // A repair of a missing file by the package path puts it back.
  ASSERT_TRUE(DeleteFileW(L"C:\\Two Apps\\core.txt"));
  // No INSTALLDIR here either: the repair has to find the folder of the existing installation by
  // itself.
  EXPECT_EQ(RunToEnd(L"msiexec.exe /fo C:\\Packages\\tf.msi /qn"), 0u);
  EXPECT_TRUE(Exists(L"C:\\Two Apps\\core.txt"));
  // The installer's own repair and removal lines, the log switch with its two blanks included.
  EXPECT_EQ(RunToEnd(L"msiexec.exe /quiet /norestart /fp \"C:\\Packages\\tf.msi\" "
                     L"MSIRESTARTMANAGERCONTROL=0 MSIRMSHUTDOWN=2 "),
            0u);
  ASSERT_TRUE(CreateDirectoryW(L"C:\\Logs", nullptr));
  EXPECT_EQ(RunToEnd(L"msiexec.exe /quiet /norestart /uninstall {5E7A1C00-0000-4000-8000-000000010086} "
                     L"MSIRESTARTMANAGERCONTROL=0 MSIRMSHUTDOWN=2  /lvx  \"C:\\Logs\\uninstall_Two Features.log\" "),
            0u);
  EXPECT_FALSE(Exists(L"C:\\Two Apps"));
  EXPECT_NE(winsim::testing::ReadWindowsFile(L"C:\\Logs\\uninstall_Two Features.log").find(L"Installation returns 0."),
            std::wstring::npos);
}

}  // namespace

// Windows Installer's service waits for minutes after an installation: asleep, not looking at its
// record or its machine in a loop, and it goes as soon as its machine does.
TEST(Msiexec, TheInstallerServiceSleepsWhileItWaitsAndEndsWithItsMachine) {
  FreshMachine machine;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE service = OpenServiceW(scm, L"msiserver", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  SERVICE_STATUS_PROCESS status = {};
  DWORD needed = 0;
  // StartServiceW can return while the service is still starting, so its state is polled for up to
  // 500 * 20 ms = 10 s. The assertion after the loop tells a running service from a time-out.
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                                     &needed));
    if (status.dwCurrentState == SERVICE_RUNNING) break;
    Sleep(20);
  }
  ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  // Opened while the service runs, so that its end can be waited for later. SYNCHRONIZE is the one
  // right a wait needs.
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId);
  ASSERT_NE(process, nullptr);
  // Lets the work of starting up settle, so that its context switches fall before the first count.
  Sleep(300);
  // The counters run from the start of each thread, so only the difference between two readings
  // tells what happened during the sleep.
  const unsigned long long before = winsim::testing::WakeUps(status.dwProcessId);
  Sleep(3000);
  // Once a second for its machine and every 10 ms for its record, it woke some 300 times here.
  EXPECT_LE(winsim::testing::WakeUps(status.dwProcessId) - before, 2u);

  std::error_code ec;
  // Removing the service records stands for the end of the machine. The error_code overload
  // reports a failure without throwing, and the wait below is the real check: 5 s is far less than
  // the minutes the service would otherwise stay.
  std::filesystem::remove_all(machine.Root() + "/.services", ec);
  EXPECT_EQ(WaitForSingleObject(process, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(process);
  CloseServiceHandle(service);
  CloseServiceHandle(scm);
}
