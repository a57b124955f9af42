#include "TextUtil.h"

#include <Utf8Conversion.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <mutex>

namespace AnalyticsLib {

namespace {
std::mutex g_clockMutex;
std::function<std::time_t()> g_clock;
}  // namespace

std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  WideToUtf8Holder holder(text);
  return holder.get() ? std::string(holder.get(), holder.length()) : std::string();
}

std::wstring FromUtf8(const std::string& text) {
  if (text.empty()) return std::wstring();
  Utf8ToWideHolder holder(text);
  return holder.get() ? std::wstring(holder.get(), holder.length()) : std::wstring();
}

std::string TimeText(std::time_t when) {
  if (when < 0) return std::string();
  std::tm parts = boost::posix_time::to_tm(boost::posix_time::from_time_t(when));
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

std::string NowText() {
  std::function<std::time_t()> clock;
  {
    std::lock_guard<std::mutex> lock(g_clockMutex);
    clock = g_clock;
  }
  return TimeText(clock ? clock() : std::time(nullptr));
}

namespace detail {
void SetClockForTesting(std::function<std::time_t()> clock) {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  g_clock = std::move(clock);
}
}  // namespace detail

}  // namespace AnalyticsLib
