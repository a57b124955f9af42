// Clocks and time conversions. FILETIME counts 100 ns from 1601-01-01 UTC; the local zone is the host's.
#include "winsim/timefn.h"

#include "winsim/errors.h"
#include "winsim/strings.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;  // 1970-01-01 as a FILETIME

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

int64_t ToTicks(const FILETIME& ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

FILETIME FromTicks(int64_t ticks) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return ft;
}

bool ValidSystemTime(const SYSTEMTIME& st) {
  return st.wYear >= 1601 && st.wYear <= 30827 && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
         st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 &&
         st.wMilliseconds < 1000;
}

int64_t TicksOf(const SYSTEMTIME& st) {
  int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay);
  int64_t seconds = days * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
  return seconds * kTicksPerSecond + st.wMilliseconds * 10000LL + kUnixEpochTicks;
}

SYSTEMTIME SystemTimeOf(int64_t ticks) {
  int64_t unixTicks = ticks - kUnixEpochTicks;
  int64_t seconds = unixTicks >= 0 ? unixTicks / kTicksPerSecond : -((-unixTicks + kTicksPerSecond - 1) / kTicksPerSecond);
  int64_t rem = unixTicks - seconds * kTicksPerSecond;
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  int64_t sod = seconds - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  SYSTEMTIME st;
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  st.wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  st.wHour = static_cast<WORD>(sod / 3600);
  st.wMinute = static_cast<WORD>(sod / 60 % 60);
  st.wSecond = static_cast<WORD>(sod % 60);
  st.wMilliseconds = static_cast<WORD>(rem / 10000);
  return st;
}

int64_t NowTicks() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100 + kUnixEpochTicks;
}

long OffsetAt(time_t t, bool* dst = nullptr) {
  tzset();
  tm local;
  localtime_r(&t, &local);
  if (dst) *dst = local.tm_isdst > 0;
  return local.tm_gmtoff;
}

// The day of the month of a Windows rule: the week-th weekday (5 = the last one).
unsigned RuleDay(int64_t year, unsigned month, unsigned weekday, unsigned week) {
  int64_t first = DaysFromCivil(year, month, 1);
  unsigned firstDow = static_cast<unsigned>(((first % 7) + 11) % 7);
  unsigned day = 1 + (weekday + 7 - firstDow) % 7 + 7 * (week - 1);
  while (day > DaysInMonth(year, month)) day -= 7;
  return day;
}

// The UTC instant of a transition rule in a year; the rule's clock runs at offsetMinutes from UTC.
int64_t RuleInstant(const SYSTEMTIME& rule, int64_t year, int64_t biasMinutes) {
  SYSTEMTIME st = rule;
  st.wYear = static_cast<WORD>(year);
  if (rule.wYear == 0) st.wDay = static_cast<WORD>(RuleDay(year, rule.wMonth, rule.wDayOfWeek, rule.wDay));
  st.wSecond = 0;
  st.wMilliseconds = 0;
  if (st.wDay < 1 || st.wDay > DaysInMonth(year, st.wMonth)) return 0;
  return TicksOf(st) + biasMinutes * kTicksPerMinute;
}

bool InDaylight(const TIME_ZONE_INFORMATION& tz, int64_t utcTicks) {
  if (tz.DaylightDate.wMonth == 0 || tz.StandardDate.wMonth == 0) return false;
  int64_t year = SystemTimeOf(utcTicks).wYear;
  int64_t start = RuleInstant(tz.DaylightDate, year, tz.Bias + tz.StandardBias);
  int64_t end = RuleInstant(tz.StandardDate, year, tz.Bias + tz.DaylightBias);
  if (start < end) return utcTicks >= start && utcTicks < end;
  return !(utcTicks >= end && utcTicks < start);  // southern hemisphere
}

// Finds the instant in (lo, hi] where the host zone's daylight flag changes.
time_t FindTransition(time_t lo, time_t hi) {
  bool loDst;
  OffsetAt(lo, &loDst);
  while (hi - lo > 1) {
    time_t mid = lo + (hi - lo) / 2;
    bool midDst;
    OffsetAt(mid, &midDst);
    if (midDst == loDst)
      lo = mid;
    else
      hi = mid;
  }
  return hi;
}

SYSTEMTIME RuleOf(time_t instant, long clockOffset) {
  SYSTEMTIME local = SystemTimeOf((static_cast<int64_t>(instant) + clockOffset) * kTicksPerSecond + kUnixEpochTicks);
  SYSTEMTIME rule;
  std::memset(&rule, 0, sizeof rule);
  rule.wMonth = local.wMonth;
  rule.wDayOfWeek = local.wDayOfWeek;
  rule.wDay = static_cast<WORD>(local.wDay + 7u > DaysInMonth(local.wYear, local.wMonth) ? 5 : (local.wDay - 1) / 7 + 1);
  rule.wHour = local.wHour;
  rule.wMinute = local.wMinute;
  return rule;
}

void CopyName(WCHAR* to, const char* from) {
  std::wstring name = winsim::FromUtf8(from ? from : "");
  size_t n = std::min<size_t>(name.size(), 31);
  std::wmemcpy(to, name.c_str(), n);
  to[n] = L'\0';
}

}  // namespace

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

ULONGLONG GetTickCount64() {
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000 + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000;
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD SleepEx(DWORD milliseconds, BOOL) {
  Sleep(milliseconds);  // no APCs are queued here, so an alertable sleep runs its full time
  return 0;
}

void GetSystemTimeAsFileTime(LPFILETIME time) {
  if (time) *time = FromTicks(NowTicks());
}

void GetSystemTime(LPSYSTEMTIME time) {
  if (time) *time = SystemTimeOf(NowTicks());
}

void GetLocalTime(LPSYSTEMTIME time) {
  if (!time) return;
  int64_t now = NowTicks();
  time_t secs = static_cast<time_t>((now - kUnixEpochTicks) / kTicksPerSecond);
  *time = SystemTimeOf(now + OffsetAt(secs) * kTicksPerSecond);
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
  if (!fileTime || !systemTime || (fileTime->dwHighDateTime & 0x80000000u)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *systemTime = SystemTimeOf(ToTicks(*fileTime));
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime) {
  if (!systemTime || !fileTime || !ValidSystemTime(*systemTime)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *fileTime = FromTicks(TicksOf(*systemTime));
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime) {
  if (!fileTime || !localFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *localFileTime = FromTicks(ToTicks(*fileTime) + OffsetAt(std::time(nullptr)) * kTicksPerSecond);
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime) {
  if (!fileTime || !localFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *fileTime = FromTicks(ToTicks(*localFileTime) - OffsetAt(std::time(nullptr)) * kTicksPerSecond);
  return TRUE;
}

LONG CompareFileTime(const FILETIME* first, const FILETIME* second) {
  uint64_t a = static_cast<uint64_t>(ToTicks(*first));
  uint64_t b = static_cast<uint64_t>(ToTicks(*second));
  return a < b ? -1 : a > b ? 1 : 0;
}

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION info) {
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  std::memset(info, 0, sizeof *info);
  tzset();
  time_t now = std::time(nullptr);
  tm local;
  localtime_r(&now, &local);
  tm jan = {};
  jan.tm_year = local.tm_year;
  jan.tm_mday = 1;
  jan.tm_hour = 12;
  jan.tm_isdst = -1;
  time_t yearStart = timegm(&jan);
  tm jul = jan;
  jul.tm_mon = 6;
  time_t midYear = timegm(&jul);
  long janOffset = OffsetAt(yearStart), julOffset = OffsetAt(midYear);
  long stdOffset = std::min(janOffset, julOffset);
  long dstOffset = std::max(janOffset, julOffset);
  info->Bias = static_cast<LONG>(-stdOffset / 60);
  CopyName(info->StandardName, tzname[0]);
  CopyName(info->DaylightName, tzname[1]);
  if (stdOffset == dstOffset) return TIME_ZONE_ID_UNKNOWN;
  info->DaylightBias = static_cast<LONG>(-(dstOffset - stdOffset) / 60);
  // Scan the year day by day for the two changes of the daylight flag.
  time_t t = yearStart;
  bool dst;
  OffsetAt(t, &dst);
  for (int day = 0; day < 366; ++day) {
    time_t next = t + 86400;
    bool nextDst;
    OffsetAt(next, &nextDst);
    if (nextDst != dst) {
      time_t at = FindTransition(t, next);
      if (nextDst)
        info->DaylightDate = RuleOf(at, stdOffset);  // as the clock shows it before the change
      else
        info->StandardDate = RuleOf(at, dstOffset);
      dst = nextDst;
    }
    t = next;
  }
  return local.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* universalTime,
                                     LPSYSTEMTIME localTime) {
  if (!universalTime || !localTime || !ValidSystemTime(*universalTime)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t utc = TicksOf(*universalTime);
  if (!zone) {
    time_t secs = static_cast<time_t>((utc - kUnixEpochTicks) / kTicksPerSecond);
    *localTime = SystemTimeOf(utc + OffsetAt(secs) * kTicksPerSecond);
    return TRUE;
  }
  LONG bias = zone->Bias + (InDaylight(*zone, utc) ? zone->DaylightBias : zone->StandardBias);
  *localTime = SystemTimeOf(utc - bias * kTicksPerMinute);
  return TRUE;
}

BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* localTime,
                                     LPSYSTEMTIME universalTime) {
  if (!universalTime || !localTime || !ValidSystemTime(*localTime)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t local = TicksOf(*localTime);
  if (!zone) {
    tm t = {};
    t.tm_year = localTime->wYear - 1900;
    t.tm_mon = localTime->wMonth - 1;
    t.tm_mday = localTime->wDay;
    t.tm_hour = localTime->wHour;
    t.tm_min = localTime->wMinute;
    t.tm_sec = localTime->wSecond;
    t.tm_isdst = -1;
    time_t secs = mktime(&t);
    *universalTime = SystemTimeOf(static_cast<int64_t>(secs) * kTicksPerSecond + kUnixEpochTicks +
                                  localTime->wMilliseconds * 10000LL);
    return TRUE;
  }
  int64_t utc = local + (zone->Bias + zone->StandardBias) * kTicksPerMinute;
  if (InDaylight(*zone, utc)) utc = local + (zone->Bias + zone->DaylightBias) * kTicksPerMinute;
  *universalTime = SystemTimeOf(utc);
  return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  frequency->QuadPart = kTicksPerSecond;
  return TRUE;
}
