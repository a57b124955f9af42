// Monitors and their work areas, from the machine's facts.
#include "user/internal.h"

#include "winsim/errors.h"
#include "winsim/machine.h"

#include <algorithm>
#include <climits>

namespace winsim::user {
namespace {

struct Monitor {
  RECT rect;
  RECT work;
  bool primary;
};

RECT RectOf(const nlohmann::json& j, RECT fallback) {
  if (!j.is_array() || j.size() != 4) return fallback;
  return RECT{j[0].get<LONG>(), j[1].get<LONG>(), j[2].get<LONG>(), j[3].get<LONG>()};
}

// "monitors" in machine.json; without it, one monitor of "screen"'s size with a taskbar of
// 40 pixels at the bottom.
std::vector<Monitor> Monitors() {
  std::vector<Monitor> out;
  try {
    nlohmann::json list = MachineFact("/monitors", nlohmann::json::array());
    for (auto& m : list) {
      RECT r = RectOf(m.value("rect", nlohmann::json()), RECT{0, 0, 1920, 1080});
      out.push_back(Monitor{r, RectOf(m.value("work", nlohmann::json()), r), m.value("primary", false)});
    }
  } catch (const std::exception&) {
    out.clear();
  }
  if (out.empty()) {
    LONG w = MachineFact("/screen/width", 1920).get<LONG>(), h = MachineFact("/screen/height", 1080).get<LONG>();
    out.push_back(Monitor{RECT{0, 0, w, h}, RECT{0, 0, w, std::max<LONG>(h - 40, 0)}, true});
  }
  if (std::none_of(out.begin(), out.end(), [](const Monitor& m) { return m.primary; })) out.front().primary = true;
  return out;
}

HMONITOR HandleOf(size_t index) { return reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(0x30000 + index)); }

size_t PrimaryIndex(const std::vector<Monitor>& ms) {
  for (size_t i = 0; i < ms.size(); ++i)
    if (ms[i].primary) return i;
  return 0;
}

LONG Overlap(const RECT& a, const RECT& b) {
  LONG w = std::min(a.right, b.right) - std::max(a.left, b.left);
  LONG h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

long long Distance(const RECT& a, const RECT& r) {
  auto gap = [](LONG lo1, LONG hi1, LONG lo2, LONG hi2) -> long long {
    if (hi1 <= lo2) return lo2 - hi1;
    if (hi2 <= lo1) return lo1 - hi2;
    return 0;
  };
  long long dx = gap(a.left, a.right, r.left, r.right), dy = gap(a.top, a.bottom, r.top, r.bottom);
  return dx * dx + dy * dy;
}

}  // namespace
}  // namespace winsim::user

using namespace winsim::user;

HMONITOR MonitorFromRect(LPCRECT rect, DWORD flags) {
  if (!rect) return nullptr;
  auto ms = Monitors();
  RECT r = *rect;
  if (r.right <= r.left) r.right = r.left + 1;
  if (r.bottom <= r.top) r.bottom = r.top + 1;
  LONG best = 0;
  size_t index = SIZE_MAX;
  for (size_t i = 0; i < ms.size(); ++i)
    if (LONG o = Overlap(ms[i].rect, r); o > best) {
      best = o;
      index = i;
    }
  if (index != SIZE_MAX) return HandleOf(index);
  if (flags == MONITOR_DEFAULTTONULL) return nullptr;
  if (flags == MONITOR_DEFAULTTOPRIMARY) return HandleOf(PrimaryIndex(ms));
  long long nearest = LLONG_MAX;
  for (size_t i = 0; i < ms.size(); ++i)
    if (long long d = Distance(ms[i].rect, r); d < nearest) {
      nearest = d;
      index = i;
    }
  return HandleOf(index);
}

HMONITOR MonitorFromPoint(POINT pt, DWORD flags) {
  RECT r{pt.x, pt.y, pt.x + 1, pt.y + 1};
  return MonitorFromRect(&r, flags);
}

HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags) {
  RECT r{};
  if (!GetWindowRect(hwnd, &r)) {
    if (flags == MONITOR_DEFAULTTONULL) return nullptr;
    auto ms = Monitors();
    return HandleOf(PrimaryIndex(ms));
  }
  return MonitorFromRect(&r, flags);
}

BOOL GetMonitorInfoW(HMONITOR monitor, LPMONITORINFO info) {
  auto ms = Monitors();
  uintptr_t index = reinterpret_cast<uintptr_t>(monitor) - 0x30000;
  if (!info || info->cbSize < sizeof(MONITORINFO) || index >= ms.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->rcMonitor = ms[index].rect;
  info->rcWork = ms[index].work;
  info->dwFlags = ms[index].primary ? MONITORINFOF_PRIMARY : 0;
  return TRUE;
}

BOOL SystemParametersInfoW(UINT action, UINT, PVOID pvParam, UINT) {
  if (action != SPI_GETWORKAREA || !pvParam) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto ms = Monitors();
  *static_cast<RECT*>(pvParam) = ms[PrimaryIndex(ms)].work;
  return TRUE;
}

int GetSystemMetrics(int index) {
  auto ms = Monitors();
  const RECT& r = ms[PrimaryIndex(ms)].rect;
  if (index == SM_CXSCREEN) return r.right - r.left;
  if (index == SM_CYSCREEN) return r.bottom - r.top;
  if (index == SM_SERVERR2) {
    nlohmann::json r2 = winsim::MachineFact("/os/server_r2", 0);
    return r2.is_number() ? r2.get<int>() : 0;
  }
  return 0;
}
