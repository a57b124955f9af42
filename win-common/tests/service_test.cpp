// The service wrapper against services that run as processes of a fresh machine.
#include "Service.h"

#include "fresh_machine.h"

#include <winsim/machine.h>
#include <winsim/windows.h>
#include <winsim/winsvc.h>

#include <gtest/gtest.h>

#include <chrono>

using WindowsSystemWrapers::Service;
using winsim::testing::FreshMachine;

namespace {

const wchar_t kImage[] = L"C:\\Program Files\\Tarn\\svc.exe";

std::wstring Key(const std::wstring& name) { return L"SYSTEM\\CurrentControlSet\\Services\\" + name; }

void Declare(const std::wstring& name, const std::wstring& arguments, DWORD start) {
  CreateDirectoryW(L"C:\\Program Files\\Tarn", nullptr);
  std::wstring built = winsim::WindowsPathOfHost(winsim::testing::BinDir() + "/winsim_test_service");
  ASSERT_TRUE(CopyFileW(built.c_str(), kImage, FALSE)) << GetLastError();
  std::wstring image = std::wstring(L"\"") + kImage + L"\" " + arguments;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, Key(name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  RegSetValueExW(key, L"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                 static_cast<DWORD>((image.size() + 1) * sizeof(wchar_t)));
  RegSetValueExW(key, L"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), sizeof start);
  RegSetValueExW(key, L"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type);
  RegCloseKey(key);
}

DWORD StartType(const std::wstring& name) {
  DWORD start = 0, size = sizeof start;
  RegGetValueW(HKEY_LOCAL_MACHINE, Key(name).c_str(), L"Start", RRF_RT_REG_DWORD, nullptr, &start, &size);
  return start;
}

void SetStartType(const std::wstring& name, DWORD start) {
  HKEY key = nullptr;
  RegOpenKeyExW(HKEY_LOCAL_MACHINE, Key(name).c_str(), 0, KEY_SET_VALUE, &key);
  RegSetValueExW(key, L"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), sizeof start);
  RegCloseKey(key);
}

// Raw manager access for what the wrapper does not do: a stop without waiting, and ending a stuck service.
struct Raw {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE svc;
  explicit Raw(const wchar_t* name) : svc(OpenServiceW(scm, name, SERVICE_ALL_ACCESS)) {}
  ~Raw() {
    SERVICE_STATUS_PROCESS s = {};
    DWORD needed = 0;
    if (QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s), sizeof s, &needed) &&
        s.dwProcessId) {
      HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, s.dwProcessId);
      if (p) {
        TerminateProcess(p, 1);
        WaitForSingleObject(p, 5000);
        CloseHandle(p);
      }
    }
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
  }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

TEST(Service, AMissingServiceFailsEveryOperationWithOpenServiceError) {
  FreshMachine m;
  Service service(L"NoSuchService");
  for (auto op : {&Service::IsRunning, &Service::Stop, &Service::Start}) {
    try {
      (service.*op)();
      ADD_FAILURE() << "no exception";
    } catch (const WindowsSystemWrapers::OpenServiceError& e) {
      EXPECT_STREQ(e.what(), "Open Service Error");
      EXPECT_EQ(e.code(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    }
  }
}

TEST(Service, AnUnelevatedUserCannotOpenTheManager) {
  FreshMachine m(nlohmann::json{{"user", {{"elevated", false}}}});
  Service service(L"msiserver");
  try {
    service.IsRunning();
    ADD_FAILURE() << "no exception";
  } catch (const WindowsSystemWrapers::OpenSCManagerError& e) {
    EXPECT_STREQ(e.what(), "Cant Open SCManager");
    EXPECT_EQ(e.code(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
}

TEST(Service, StartsADisabledServiceAndStopsItThroughItsPendingState) {
  FreshMachine m;
  Declare(L"TarnCreator", L"0 3000 5000", SERVICE_DISABLED);
  Service service(L"TarnCreator");
  EXPECT_FALSE(service.IsRunning());
  ASSERT_TRUE(service.Start());
  EXPECT_TRUE(service.IsRunning());
  EXPECT_EQ(StartType(L"TarnCreator"), static_cast<DWORD>(SERVICE_AUTO_START));

  // Start on a running service changes nothing.
  SetStartType(L"TarnCreator", SERVICE_DEMAND_START);
  EXPECT_TRUE(service.Start());
  EXPECT_EQ(StartType(L"TarnCreator"), static_cast<DWORD>(SERVICE_DEMAND_START));

  // Stop pending for 3 s with the checkpoint advancing, a wait hint of 5 s: polled each second.
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(service.Stop());
  double took = Seconds(begin);
  EXPECT_GE(took, 3.0);
  EXPECT_LT(took, 6.0);
  EXPECT_FALSE(service.IsRunning());
  EXPECT_EQ(StartType(L"TarnCreator"), static_cast<DWORD>(SERVICE_AUTO_START));

  // Stop on a stopped service changes nothing.
  SetStartType(L"TarnCreator", SERVICE_DEMAND_START);
  EXPECT_TRUE(service.Stop());
  EXPECT_EQ(StartType(L"TarnCreator"), static_cast<DWORD>(SERVICE_DEMAND_START));
}

TEST(Service, AStopThatStallsBeyondItsWaitHintTimesOut) {
  FreshMachine m;
  Declare(L"Stuck", L"0 60000 1000 stuck", SERVICE_DEMAND_START);
  Service service(L"Stuck");
  ASSERT_TRUE(service.Start());
  Raw raw(L"Stuck");
  SERVICE_STATUS s = {};
  ASSERT_TRUE(ControlService(raw.svc, SERVICE_CONTROL_STOP, &s));
  ASSERT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));

  try {
    service.Start();
    ADD_FAILURE() << "no exception";
  } catch (const WindowsSystemWrapers::TimeoutWaitingForServiceToStop& e) {
    EXPECT_STREQ(e.what(), "Timeout Waiting For Service To Stop");
  }
  // A service already stopping is waited for, not reported stopped at once.
  EXPECT_THROW(service.Stop(), WindowsSystemWrapers::ServiceCantStop);
}

TEST(Service, AStartPendingLongerThanItsWaitHintIsWaitedForWhileItsCheckpointAdvances) {
  FreshMachine m;
  // Start pending for 2.5 s, the checkpoint advancing every 0.5 s, a wait hint of 1 s.
  Declare(L"Steady", L"2500 0 1000", SERVICE_DEMAND_START);
  Service service(L"Steady");
  Raw raw(L"Steady");
  EXPECT_TRUE(service.Start());
  EXPECT_TRUE(service.IsRunning());
}

TEST(Service, AStartThatStallsBeyondItsWaitHintFails) {
  FreshMachine m;
  Declare(L"Slow", L"60000 0 1000 stuck", SERVICE_DEMAND_START);
  Service service(L"Slow");
  Raw raw(L"Slow");
  EXPECT_THROW(service.Start(), WindowsSystemWrapers::ServiceCantStart);
}
