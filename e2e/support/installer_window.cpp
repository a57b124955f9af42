#include "installer_window.h"

#include <cairo.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <utility>

using nlohmann::json;

namespace e2e {

int TimeLimit(int seconds) {
#if defined(__SANITIZE_ADDRESS__)
  return seconds * 3;
#else
  return seconds;
#endif
}

bool WaitUntil(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < TimeLimit(seconds) * 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

void InstallerWindow::Start(const std::wstring& arguments) {
  StartCommand(L"\"" + std::wstring(QuietRun::kInstaller) + L"\"" + (arguments.empty() ? L"" : L" " + arguments));
}

void InstallerWindow::StartCommand(const std::wstring& commandLine) {
  End();
  std::wstring line = commandLine;
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &process_))
      << "cannot start the command line";
}

long InstallerWindow::WaitForExit(int seconds) const {
  if (!process_.hProcess) return -1;
  if (WaitForSingleObject(process_.hProcess, static_cast<DWORD>(TimeLimit(seconds)) * 1000) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(process_.hProcess, &code);
  return static_cast<long>(code);
}

bool InstallerWindow::Running() const {
  return process_.hProcess && WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT;
}

void InstallerWindow::End() {
  if (!process_.hProcess) return;
  if (WaitForSingleObject(process_.hProcess, 0) != WAIT_OBJECT_0) {
    TerminateProcess(process_.hProcess, 1);
    // Gone before its machine is taken down.
    WaitForSingleObject(process_.hProcess, 10000);
  }
  CloseHandle(process_.hProcess);
  CloseHandle(process_.hThread);
  process_ = {};
}

json InstallerWindow::Ui(const std::string& arguments) {
  const std::string out = QuietRun::Tool("ui " + arguments);
  try {
    return json::parse(out);
  } catch (...) {
    return json{{"ok", false}, {"raw", out}};
  }
}

json InstallerWindow::Raw(const json& request) {
  std::string quoted;
  for (char c : request.dump()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return Ui("raw '" + quoted + "'");
}

json InstallerWindow::Processes() {
  // One line a process; a note on one that cannot be reached is skipped.
  json processes = json::array();
  std::istringstream lines(QuietRun::Tool("ui list"));
  for (std::string line; std::getline(lines, line);) {
    json process = json::parse(line, nullptr, false);
    if (process.is_object()) processes.push_back(std::move(process));
  }
  return processes;
}

json InstallerWindow::Windows() {
  json windows = json::array();
  for (const auto& process : Processes())
    for (const auto& w : process.value("windows", json::array())) windows.push_back(w);
  return windows;
}

uint64_t InstallerWindow::WindowOf(const std::string& page) {
  for (const auto& w : Windows())
    if (w.value("visible", false) && w.value("page", "") == "app://base/ui/" + page) return w.value("hwnd", 0ull);
  return 0;
}

bool InstallerWindow::FrameShown(const std::string& page) {
  const uint64_t main = Main();
  return main && !VisibleElement("frame[src='" + page + "']", main).empty();
}

json InstallerWindow::Select(const std::string& selector, uint64_t hwnd) {
  const json reply = Raw({{"cmd", "select"}, {"selector", selector}, {"hwnd", hwnd}});
  if (!reply.value("ok", false) || !reply.contains("elements") || !reply["elements"].is_array()) return json::array();
  return reply["elements"];
}

json InstallerWindow::Element(const std::string& selector, uint64_t hwnd) {
  const json elements = Select(selector, hwnd);
  return elements.empty() ? json::object() : elements[0];
}

json InstallerWindow::VisibleElement(const std::string& selector, uint64_t hwnd) {
  for (const auto& e : Select(selector, hwnd))
    if (e.value("visible", false)) return e;
  return json::object();
}

std::string InstallerWindow::Text(const std::string& selector, uint64_t hwnd) {
  std::string text;
  for (const auto& e : Select(selector, hwnd)) text += e.value("text", "") + "\n";
  return text;
}

bool InstallerWindow::HasAttribute(const std::string& selector, const std::string& name, uint64_t hwnd) {
  const json e = Element(selector, hwnd);
  return e.contains("attributes") && e["attributes"].contains(name);
}

bool InstallerWindow::ClosePageWaiting(uint64_t hwnd) {
  for (const auto& e : Select("body[viewState]", hwnd))
    if (e["attributes"].contains("wait-loader")) return true;
  return false;
}

namespace {

// A refused request says why in the test's output.
bool Done(const json& reply, const std::string& what) {
  if (reply.value("ok", false)) return true;
  std::fprintf(stderr, "winsim ui %s: %s\n", what.c_str(), reply.value("error", reply.dump()).c_str());
  return false;
}

}  // namespace

bool InstallerWindow::Click(const std::string& selector, uint64_t hwnd) {
  return Done(Raw({{"cmd", "click"}, {"selector", selector}, {"hwnd", hwnd}}), "click " + selector);
}

bool InstallerWindow::ClickInList(const std::string& selector, const std::string& list, uint64_t hwnd) {
  int delta = -120;  // towards the user: the list moves on
  for (int notch = 0; notch < 60; ++notch) {
    const json click = Raw({{"cmd", "click"}, {"selector", selector}, {"hwnd", hwnd}});
    if (click.value("ok", false)) return true;
    if (click.value("error", "").find("scrolled out of view") == std::string::npos) return Done(click, "click " + selector);
    const auto scrolled = [&] { return Element(list, hwnd).value("scroll", json::object()).value("y", -1); };
    const int before = scrolled();
    const json wheel = Raw({{"cmd", "wheel"}, {"selector", list}, {"delta", delta}, {"hwnd", hwnd}});
    if (!wheel.value("ok", false)) return Done(wheel, "wheel " + list);
    if (scrolled() == before) delta = -delta;  // at the end: the element lies the other way
  }
  return Done(json{{"ok", false}, {"error", selector + " never came into view"}}, "click " + selector);
}

bool InstallerWindow::ClickIn(const std::string& page, const std::string& selector, int seconds) {
  uint64_t hwnd = 0;
  return WaitUntil([&] { return (hwnd = WindowOf(page)) != 0; }, seconds) && Click(selector, hwnd);
}

bool InstallerWindow::Type(const std::string& selector, const std::string& text, uint64_t hwnd) {
  return Done(Raw({{"cmd", "type"}, {"selector", selector}, {"text", text}, {"hwnd", hwnd}}), "type " + selector);
}

bool InstallerWindow::Key(const std::string& key, uint64_t hwnd, int timeoutMs) {
  return Done(Raw({{"cmd", "key"}, {"key", key}, {"hwnd", hwnd}, {"timeoutMs", timeoutMs}}), "key " + key);
}

bool InstallerWindow::Focused(const std::string& selector, uint64_t hwnd) {
  const unsigned kFocus = 0x8;  // the kit's STATE_FOCUS
  return (VisibleElement(selector, hwnd).value("state", 0u) & kFocus) != 0;
}

bool InstallerWindow::TabTo(const std::string& selector, uint64_t hwnd) {
  for (int press = 0; press < 40; ++press) {
    if (Focused(selector, hwnd)) return true;
    if (!Key("Tab", hwnd)) return false;
  }
  return Done(json{{"ok", false}, {"error", selector + " never took the focus"}}, "tab to " + selector);
}

void InstallerWindow::Picture(uint64_t hwnd, const std::string& name) {
  std::filesystem::create_directories(INTERACTIVE_PNG_DIR);
  Raw({{"cmd", "png"}, {"path", std::string(INTERACTIVE_PNG_DIR) + "/" + name + ".png"}, {"hwnd", hwnd}});
}

std::string InstallerWindow::FrameGaps(uint64_t hwnd, const std::string& name, uint32_t rgb) {
  Picture(hwnd, name);
  const std::string path = std::string(INTERACTIVE_PNG_DIR) + "/" + name + ".png";
  cairo_surface_t* picture = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(picture) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(picture);
    return "no picture at " + path;
  }
  cairo_surface_flush(picture);
  const int width = cairo_image_surface_get_width(picture), height = cairo_image_surface_get_height(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  const unsigned char* data = cairo_image_surface_get_data(picture);
  const cairo_format_t format = cairo_image_surface_get_format(picture);
  auto at = [&](int x, int y) {
    uint32_t pixel = 0;
    std::memcpy(&pixel, data + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4, sizeof pixel);
    return format == CAIRO_FORMAT_RGB24 ? (pixel | 0xFF000000u) : pixel;
  };
  const uint32_t frame = 0xFF000000u | rgb;
  std::string gaps;
  // One edge: the first pixel along it of another colour.
  auto edge = [&](const char* which, int count, const std::function<std::pair<int, int>(int)>& point) {
    for (int i = 0; i < count; ++i) {
      const auto [x, y] = point(i);
      if (at(x, y) == frame) continue;
      char found[96];
      std::snprintf(found, sizeof found, "%s edge breaks at (%d, %d): #%06X; ", which, x, y, at(x, y) & 0xFFFFFFu);
      gaps += found;
      return;
    }
  };
  if (width > 0 && height > 0) {
    edge("left", height, [](int i) { return std::make_pair(0, i); });
    edge("right", height, [&](int i) { return std::make_pair(width - 1, i); });
    edge("top", width, [](int i) { return std::make_pair(i, 0); });
    edge("bottom", width, [&](int i) { return std::make_pair(i, height - 1); });
  } else {
    gaps = "an empty picture";
  }
  cairo_surface_destroy(picture);
  return gaps;
}

json InstallerWindow::TrayIcons() { return Raw({{"cmd", "tray"}}).value("icons", json::array()); }

bool InstallerWindow::ClickTray(const std::string& button) {
  return Raw({{"cmd", "tray-click"}, {"button", button}}).value("ok", false);
}

}  // namespace e2e
