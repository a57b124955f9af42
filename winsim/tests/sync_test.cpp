#include "process_support.h"

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace winsim::testing;

namespace {

bool WaitForFile(const std::wstring& path, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (WindowsPathExists(path)) return true;
    Sleep(10);
  }
  return false;
}

}  // namespace

TEST(NamedMutex, HeldByAChildIsAbandonedWhenTheChildIsKilled) {
  FreshMachine m;
  InstallChild();
  Started s;
  Start(s, L"C:\\Tools\\child.exe mutex Global\\TarnSetup C:\\owned.txt");
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(WaitForFile(L"C:\\owned.txt", 10000));

  HANDLE mine = CreateMutexW(nullptr, TRUE, L"Global\\TarnSetup");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(ReleaseMutex(mine));  // initialOwner does not apply to an existing mutex
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_EQ(WaitForSingleObject(mine, 100), WAIT_TIMEOUT);
  // The Local namespace is another object.
  HANDLE local = CreateMutexW(nullptr, FALSE, L"TarnSetup");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(local);

  ASSERT_TRUE(TerminateProcess(s.pi.hProcess, 1));
  ASSERT_EQ(WaitForSingleObject(s.pi.hProcess, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(mine, 5000), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(mine));
  EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_OBJECT_0);  // released properly now: not abandoned again
  EXPECT_TRUE(ReleaseMutex(mine));
  CloseHandle(mine);
}

TEST(NamedMutex, LivesWhileAHandleIsOpen) {
  FreshMachine m;
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\X"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  HANDLE a = CreateMutexW(nullptr, FALSE, L"Local\\X");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  HANDLE b = OpenMutexW(SYNCHRONIZE, FALSE, L"X");  // a bare name is Local
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, L"X"), nullptr);  // the name is a mutex's
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"x"), nullptr);  // object names keep their case
  CloseHandle(a);
  CloseHandle(b);
  HANDLE again = CreateMutexW(nullptr, FALSE, L"X");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(again);
}

TEST(Mutex, OwnershipIsTheThreadsAndRecursive) {
  FreshMachine m;
  for (const wchar_t* name : {static_cast<const wchar_t*>(nullptr), L"Global\\Recursive"}) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, name);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // owned twice now
    DWORD otherWait = 0;
    BOOL otherRelease = TRUE;
    DWORD otherError = 0;
    std::thread([&] {
      otherRelease = ReleaseMutex(mutex);
      otherError = GetLastError();
      otherWait = WaitForSingleObject(mutex, 50);
    }).join();
    EXPECT_FALSE(otherRelease);
    EXPECT_EQ(otherError, static_cast<DWORD>(ERROR_NOT_OWNER));
    EXPECT_EQ(otherWait, WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    // A thread that ends owning it abandons it.
    std::thread([&] { otherWait = WaitForSingleObject(mutex, 1000); }).join();
    EXPECT_EQ(otherWait, WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
  }
}

TEST(Event, ManualAndAutoResetAcrossWaits) {
  FreshMachine m;
  struct Case {
    const wchar_t* name;
    BOOL manual;
  } cases[] = {{nullptr, TRUE}, {nullptr, FALSE}, {L"Local\\Ev1", TRUE}, {L"Local\\Ev2", FALSE}};
  for (const auto& c : cases) {
    HANDLE e = CreateEventW(nullptr, c.manual, FALSE, c.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    EXPECT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    // A waiting thread is woken by SetEvent from another.
    std::thread setter([&] {
      Sleep(50);
      SetEvent(e);
    });
    EXPECT_EQ(WaitForSingleObject(e, 5000), WAIT_OBJECT_0);
    setter.join();
    CloseHandle(e);
  }
}

TEST(Event, SetByAnotherProcess) {
  FreshMachine m;
  InstallChild();
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, L"Global\\TarnReady");
  ASSERT_NE(e, nullptr);
  HANDLE timer = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE both[2] = {timer, e};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 50), WAIT_TIMEOUT);
  Started s;
  Start(s, L"C:\\Tools\\child.exe setevent Global\\TarnReady");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, 5000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(s.pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // auto reset took it
  CloseHandle(timer);
  CloseHandle(e);
}

TEST(Semaphore, CountsAndRefusesTooManyPosts) {
  FreshMachine m;
  for (const wchar_t* name : {static_cast<const wchar_t*>(nullptr), L"Local\\Sem"}) {
    HANDLE sem = CreateSemaphoreW(nullptr, 1, 2, name);
    ASSERT_NE(sem, nullptr);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(sem, 2, &previous));
    EXPECT_EQ(previous, 0);
    EXPECT_FALSE(ReleaseSemaphore(sem, 1, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    CloseHandle(sem);
  }
  EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Time, FileTimeAndSystemTimeConvert) {
  SYSTEMTIME st = {2024, 2, 0, 29, 12, 34, 56, 789};
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  ULARGE_INTEGER v;
  v.u.LowPart = ft.dwLowDateTime;
  v.u.HighPart = ft.dwHighDateTime;
  EXPECT_EQ(v.QuadPart, 133536836967890000ull);
  SYSTEMTIME back;
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(back.wDayOfWeek, 4);  // a Thursday
  EXPECT_EQ(back.wYear, 2024);
  EXPECT_EQ(back.wDay, 29);
  EXPECT_EQ(back.wMilliseconds, 789);
  SYSTEMTIME bad[] = {{2023, 2, 0, 29, 0, 0, 0, 0}, {2024, 13, 0, 1, 0, 0, 0, 0}, {1600, 1, 0, 1, 0, 0, 0, 0},
                      {2024, 1, 0, 1, 24, 0, 0, 0}};
  for (auto& b : bad) {
    EXPECT_FALSE(SystemTimeToFileTime(&b, &ft));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  FILETIME huge = {0, 0x80000000u};
  EXPECT_FALSE(FileTimeToSystemTime(&huge, &back));
  FILETIME a = {5, 1}, b = {4, 2};
  EXPECT_EQ(CompareFileTime(&a, &b), -1);
  EXPECT_EQ(CompareFileTime(&b, &a), 1);
  EXPECT_EQ(CompareFileTime(&a, &a), 0);

  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  SYSTEMTIME sys;
  GetSystemTime(&sys);
  EXPECT_GE(sys.wYear, 2024);
  LARGE_INTEGER f, c1, c2;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  QueryPerformanceCounter(&c1);
  ULONGLONG t1 = GetTickCount64();
  Sleep(30);
  QueryPerformanceCounter(&c2);
  EXPECT_GE(GetTickCount64() - t1, 29u);
  EXPECT_GE((c2.QuadPart - c1.QuadPart) * 1000 / f.QuadPart, 29);
}

TEST(Time, ZoneRulesOfTheHostAndOfAGivenZone) {
  std::string previous = std::getenv("TZ") ? std::getenv("TZ") : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  TIME_ZONE_INFORMATION tz;
  DWORD id = GetTimeZoneInformation(&tz);
  EXPECT_TRUE(id == TIME_ZONE_ID_STANDARD || id == TIME_ZONE_ID_DAYLIGHT);
  EXPECT_EQ(tz.Bias, -60);
  EXPECT_EQ(tz.DaylightBias, -60);
  EXPECT_STREQ(tz.StandardName, L"CET");
  EXPECT_EQ(tz.DaylightDate.wMonth, 3);
  EXPECT_EQ(tz.DaylightDate.wDay, 5);  // the last Sunday
  EXPECT_EQ(tz.DaylightDate.wDayOfWeek, 0);
  EXPECT_EQ(tz.DaylightDate.wHour, 2);
  EXPECT_EQ(tz.StandardDate.wMonth, 10);
  EXPECT_EQ(tz.StandardDate.wHour, 3);

  SYSTEMTIME summerUtc = {2024, 7, 0, 1, 10, 0, 0, 0}, winterUtc = {2024, 1, 0, 1, 10, 0, 0, 0}, local;
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&tz, &summerUtc, &local));
  EXPECT_EQ(local.wHour, 12);
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&tz, &winterUtc, &local));
  EXPECT_EQ(local.wHour, 11);
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &summerUtc, &local));  // the host's zone
  EXPECT_EQ(local.wHour, 12);
  SYSTEMTIME utc;
  ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(&tz, &local, &utc));
  EXPECT_EQ(utc.wHour, 10);

  if (previous.empty())
    unsetenv("TZ");
  else
    setenv("TZ", previous.c_str(), 1);
}
