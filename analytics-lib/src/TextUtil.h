// Conversions and time texts shared by the analytics library.
#pragma once

#include <ctime>
#include <functional>
#include <string>

namespace AnalyticsLib {

std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);

// "%Y-%m-%dT%H:%M:%S" of the clock, in UTC.
std::string NowText();
std::string TimeText(std::time_t when);

namespace detail {
// Tests fix the clock to make whole documents comparable; an empty function restores it.
void SetClockForTesting(std::function<std::time_t()> clock);
}  // namespace detail

}  // namespace AnalyticsLib
