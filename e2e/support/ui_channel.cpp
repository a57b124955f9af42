#include "ui_channel.h"

#include "quiet_run.h"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

using nlohmann::json;

namespace e2e {

bool WaitUntil(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

namespace ui {

json Request(const std::string& arguments) {
  const std::string out = QuietRun::Tool("ui " + arguments);
  try {
    return json::parse(out);
  } catch (...) {
    return json{{"ok", false}, {"raw", out}};
  }
}

json Windows() {
  // One line per process that shows windows; a note on one that cannot be reached is skipped.
  json windows = json::array();
  std::istringstream lines(QuietRun::Tool("ui list"));
  for (std::string line; std::getline(lines, line);) {
    const json process = json::parse(line, nullptr, false);
    if (!process.is_object()) continue;
    for (const auto& w : process.value("windows", json::array())) windows.push_back(w);
  }
  return windows;
}

uint64_t WindowOf(const std::string& page) {
  for (const auto& w : Windows())
    if (w.value("visible", false) && w.value("page", "") == "app://base/ui/" + page) return w.value("hwnd", 0ull);
  return 0;
}

json Select(const std::string& selector, uint64_t hwnd) {
  // One element a line.
  json elements = json::array();
  std::istringstream lines(QuietRun::Tool("ui select \"" + selector + "\" --hwnd " + std::to_string(hwnd)));
  for (std::string line; std::getline(lines, line);) {
    json element = json::parse(line, nullptr, false);
    if (element.is_object()) elements.push_back(element);
  }
  return elements;
}

bool FrameShown(const std::string& page) {
  const uint64_t main = WindowOf("main.htm");
  return main && !Visible("frame[src='" + page + "']", main).is_null();
}

json Visible(const std::string& selector, uint64_t hwnd) {
  for (const auto& e : Select(selector, hwnd))
    if (e.value("visible", false)) return e;
  return nullptr;
}

bool Click(const std::string& selector, uint64_t hwnd) {
  // The channel acts on the shown match and answers with nothing unless it failed.
  const std::string out = QuietRun::Tool("ui click \"" + selector + "\" --hwnd " + std::to_string(hwnd));
  return out.find("error") == std::string::npos && out.find("\"ok\":false") == std::string::npos;
}

void Picture(uint64_t hwnd, const std::string& folder, const std::string& name) {
  std::filesystem::create_directories(folder);
  Request("png " + folder + "/" + name + ".png --hwnd " + std::to_string(hwnd));
}

}  // namespace ui
}  // namespace e2e
