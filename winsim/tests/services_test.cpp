// The Service Control Manager: statuses, and services that run as processes of the machine.
#include "process_support.h"

#include "winsim/winsvc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

using winsim::testing::FreshMachine;

namespace {

const wchar_t kImage[] = L"C:\\Program Files\\Tarn\\svc.exe";

void Declare(const std::wstring& name, const std::wstring& imagePath, DWORD start = SERVICE_DEMAND_START) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (L"SYSTEM\\CurrentControlSet\\Services\\" + name).c_str(), 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, L"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(imagePath.c_str()),
                 static_cast<DWORD>((imagePath.size() + 1) * sizeof(wchar_t)));
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  RegSetValueExW(key, L"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), sizeof start);
  RegSetValueExW(key, L"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type);
  RegCloseKey(key);
}

void InstallService() {
  auto host = winsim::HostPath(kImage);
  ASSERT_TRUE(host);
  std::filesystem::create_directories(std::filesystem::path(*host).parent_path());
  std::filesystem::copy_file(winsim::testing::ProgramsDir() + "/winsim_test_service", *host,
                             std::filesystem::copy_options::overwrite_existing);
}

// A manager and a service handle, closed at the end of the test.
struct Opened {
  SC_HANDLE scm = nullptr, svc = nullptr;
  explicit Opened(const wchar_t* name, DWORD access = SERVICE_ALL_ACCESS) {
    scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (scm) svc = OpenServiceW(scm, name, access);
  }
  ~Opened() {
    if (svc) CloseServiceHandle(svc);
    if (scm) CloseServiceHandle(scm);
  }
  SERVICE_STATUS_PROCESS Status() const {
    SERVICE_STATUS_PROCESS s = {};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s), sizeof s, &needed));
    return s;
  }
};

// Waits until the service leaves the pending state; the state reached.
DWORD Settle(const Opened& o, DWORD pending, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  DWORD state = o.Status().dwCurrentState;
  while (state == pending && std::chrono::steady_clock::now() < end) {
    Sleep(50);
    state = o.Status().dwCurrentState;
  }
  return state;
}

std::string ServicesOutput(const std::string& root) {
  std::string command = "WINSIM_ROOT='" + root + "' '" + winsim::testing::ProgramsDir() + "/winsim' services";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  if (!pipe) return output;
  char buf[512];
  while (fgets(buf, sizeof buf, pipe)) output += buf;
  pclose(pipe);
  return output;
}

}  // namespace

TEST(ServiceManager, StatusesOfTheManager) {
  FreshMachine m;
  Declare(L"Stopped", kImage);
  Declare(L"Off", kImage, SERVICE_DISABLED);
  Declare(L"NoImage", L"C:\\Missing\\svc.exe");

  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  EXPECT_EQ(OpenServiceW(scm, L"NoSuchService", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));

  {
    Opened o(L"stopped");  // names ignore case
    ASSERT_NE(o.svc, nullptr);
    EXPECT_EQ(o.Status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    SERVICE_STATUS s = {};
    EXPECT_FALSE(ControlService(o.svc, SERVICE_CONTROL_STOP, &s));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    EXPECT_FALSE(ControlService(o.svc, 77, &s));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
    SERVICE_STATUS_PROCESS p = {};
    DWORD needed = 0;
    EXPECT_FALSE(QueryServiceStatusEx(o.svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&p), 8, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(needed, sizeof(SERVICE_STATUS_PROCESS));
  }
  {
    Opened o(L"Off");
    EXPECT_FALSE(StartServiceW(o.svc, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DISABLED));
    // The manager keeps the start type in the registry.
    EXPECT_TRUE(ChangeServiceConfigW(o.svc, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    DWORD start = 0, size = sizeof start;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\Off", L"Start",
                           RRF_RT_REG_DWORD, nullptr, &start, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(start, static_cast<DWORD>(SERVICE_AUTO_START));
  }
  {
    Opened o(L"NoImage");
    EXPECT_FALSE(StartServiceW(o.svc, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(o.Status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  }
  {
    Opened o(L"Stopped", SERVICE_QUERY_STATUS);
    EXPECT_FALSE(StartServiceW(o.svc, 0, nullptr));  // the handle lacks the right
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  EXPECT_TRUE(CloseServiceHandle(scm));
  EXPECT_FALSE(CloseServiceHandle(scm));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(ServiceManager, AnUnelevatedUserCannotControlTheManager) {
  FreshMachine m(nlohmann::json{{"user", {{"elevated", false}}}});
  EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  EXPECT_NE(scm, nullptr);
  CloseServiceHandle(scm);
}

TEST(ServiceManager, AServiceRunsAsAProcessWithPendingStatesAndStopsWhenAsked) {
  FreshMachine m;
  InstallService();
  Declare(L"TarnUpdate", std::wstring(L"\"") + kImage + L"\" 1200 1200 3000");
  Opened o(L"TarnUpdate");
  ASSERT_NE(o.svc, nullptr);
  ASSERT_TRUE(StartServiceW(o.svc, 0, nullptr)) << GetLastError();

  // The manager's own pending status comes first, then the one the service reports.
  SERVICE_STATUS_PROCESS s = o.Status();
  for (int i = 0; i < 50 && s.dwWaitHint != 3000u; ++i) {
    Sleep(20);
    s = o.Status();
  }
  EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_EQ(s.dwWaitHint, 3000u);
  EXPECT_EQ(s.dwControlsAccepted, 0u);
  EXPECT_NE(s.dwProcessId, 0u);
  EXPECT_FALSE(StartServiceW(o.svc, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
  SERVICE_STATUS plain = {};
  EXPECT_FALSE(ControlService(o.svc, SERVICE_CONTROL_STOP, &plain));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));

  ASSERT_EQ(Settle(o, SERVICE_START_PENDING), static_cast<DWORD>(SERVICE_RUNNING));
  s = o.Status();
  EXPECT_EQ(s.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
  DWORD pid = s.dwProcessId;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // Another process sees the same manager.
  std::string listed = ServicesOutput(m.Root());
  EXPECT_NE(listed.find("TarnUpdate\n  STATE      : 4 RUNNING"), std::string::npos) << listed;
  EXPECT_NE(listed.find("PID        : " + std::to_string(pid)), std::string::npos) << listed;

  ASSERT_TRUE(ControlService(o.svc, SERVICE_CONTROL_STOP, &plain)) << GetLastError();
  EXPECT_EQ(plain.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_EQ(Settle(o, SERVICE_STOP_PENDING), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(WaitForSingleObject(process, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(process);
  s = o.Status();
  EXPECT_EQ(s.dwProcessId, 0u);
  EXPECT_EQ(s.dwWin32ExitCode, 0u);
  EXPECT_NE(ServicesOutput(m.Root()).find("STATE      : 1 STOPPED"), std::string::npos);
}

TEST(ServiceManager, AServiceWhoseProcessDiesReadsAsStopped) {
  FreshMachine m;
  InstallService();
  Declare(L"Crashy", std::wstring(L"\"") + kImage + L"\"");
  Opened o(L"Crashy");
  ASSERT_TRUE(StartServiceW(o.svc, 0, nullptr));
  ASSERT_EQ(Settle(o, SERVICE_START_PENDING), static_cast<DWORD>(SERVICE_RUNNING));
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, o.Status().dwProcessId);
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(TerminateProcess(process, 9));
  WaitForSingleObject(process, 5000);
  CloseHandle(process);
  SERVICE_STATUS_PROCESS s = o.Status();
  EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(s.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  // And it can start again.
  ASSERT_TRUE(StartServiceW(o.svc, 0, nullptr));
  EXPECT_EQ(Settle(o, SERVICE_START_PENDING), static_cast<DWORD>(SERVICE_RUNNING));
  SERVICE_STATUS plain = {};
  EXPECT_TRUE(ControlService(o.svc, SERVICE_CONTROL_STOP, &plain));
  EXPECT_EQ(Settle(o, SERVICE_STOP_PENDING), static_cast<DWORD>(SERVICE_STOPPED));
}

TEST(ServiceManager, AServiceMainStillTidyingUpAfterItReportedStoppedKeepsWhatTheDispatcherGaveIt) {
  FreshMachine m;
  InstallService();
  // Its main function reads its argv[0] 300 ms after the dispatcher returned.
  Declare(L"Tidy", std::wstring(L"\"") + kImage + L"\" 0 0 2000 - 300");
  Opened o(L"Tidy");
  ASSERT_TRUE(StartServiceW(o.svc, 0, nullptr));
  ASSERT_EQ(Settle(o, SERVICE_START_PENDING), static_cast<DWORD>(SERVICE_RUNNING));
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, o.Status().dwProcessId);
  ASSERT_NE(process, nullptr);
  SERVICE_STATUS plain = {};
  ASSERT_TRUE(ControlService(o.svc, SERVICE_CONTROL_STOP, &plain));
  EXPECT_EQ(Settle(o, SERVICE_STOP_PENDING), static_cast<DWORD>(SERVICE_STOPPED));
  ASSERT_EQ(WaitForSingleObject(process, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(process);
}

// The machine is taken down under a running service: its process ends at once, without running
// its exit-time destructors under the service's main function, which still works.
TEST(ServiceManager, AServiceWhoseMachineGoesEndsItsProcessWithoutDestroyingWhatItsMainStillUses) {
  FreshMachine m;
  InstallService();
  Declare(L"Watcher", std::wstring(L"\"") + kImage + L"\" 0 0 2000 - 0 watch");
  Opened o(L"Watcher");
  ASSERT_TRUE(StartServiceW(o.svc, 0, nullptr));
  ASSERT_EQ(Settle(o, SERVICE_START_PENDING), static_cast<DWORD>(SERVICE_RUNNING));
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, o.Status().dwProcessId);
  ASSERT_NE(process, nullptr);
  // What the dispatcher finds of a machine that went: no record of its service. The rest of the
  // machine stays, for the exit code.
  std::error_code ec;
  std::filesystem::remove_all(m.Root() + "/.services", ec);
  ASSERT_EQ(WaitForSingleObject(process, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, static_cast<DWORD>(ERROR_PROCESS_ABORTED)) << "it ended through its exit-time destructors under the running main function";
  CloseHandle(process);
}

TEST(ServiceManager, ARunningServiceSleepsUntilItIsControlled) {
  FreshMachine m;
  InstallService();
  Declare(L"Quiet", std::wstring(L"\"") + kImage + L"\"");
  Opened o(L"Quiet");
  ASSERT_TRUE(StartServiceW(o.svc, 0, nullptr));
  ASSERT_EQ(Settle(o, SERVICE_START_PENDING), static_cast<DWORD>(SERVICE_RUNNING));
  const DWORD pid = o.Status().dwProcessId;
  Sleep(200);
  const unsigned long long before = winsim::testing::WakeUps(pid);
  Sleep(2000);
  // A dispatcher that looked at its record every 10 ms woke some 200 times here.
  EXPECT_LE(winsim::testing::WakeUps(pid) - before, 10u);

  // Asleep, it still takes a control at once.
  SERVICE_STATUS plain = {};
  ASSERT_TRUE(ControlService(o.svc, SERVICE_CONTROL_STOP, &plain)) << GetLastError();
  EXPECT_EQ(Settle(o, SERVICE_STOP_PENDING), static_cast<DWORD>(SERVICE_STOPPED));
}

// The sender of a control waits for the service's answer; a process that dies instead ends the
// wait as soon as it is gone, not at the control's time-out.
TEST(ServiceManager, AControlWhoseServiceDiesInsteadOfAnsweringReturnsAtOnce) {
  FreshMachine m;
  InstallService();
  Declare(L"Dies", std::wstring(L"\"") + kImage + L"\" 0 0 2000 - 0 dies");
  Opened o(L"Dies");
  ASSERT_TRUE(StartServiceW(o.svc, 0, nullptr));
  ASSERT_EQ(Settle(o, SERVICE_START_PENDING), static_cast<DWORD>(SERVICE_RUNNING));
  const auto begin = std::chrono::steady_clock::now();
  SERVICE_STATUS plain = {};
  EXPECT_TRUE(ControlService(o.svc, SERVICE_CONTROL_STOP, &plain)) << GetLastError();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_EQ(plain.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(o.Status().dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
}

TEST(ServiceManager, AProgramThatIsNoServiceTimesOutItsStart) {
  FreshMachine m;
  winsim::testing::InstallChild();
  Declare(L"NotAService", L"C:\\Tools\\child.exe return 0");
  Opened o(L"NotAService");
  EXPECT_FALSE(StartServiceW(o.svc, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
  EXPECT_EQ(o.Status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
}
