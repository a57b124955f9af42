// Drives a run of the real installer through the kit's automation channel (`winsim ui`): its
// windows, the pages in the main window's frames, clicks, typing and pictures.
#pragma once

#include "quiet_run.h"

#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace e2e {

// Starts the installer as a separate process and steers it from outside: each query or click
// becomes a `ui` command of the tool, whose printed JSON reply is parsed. An InstallerWindow owns
// just the process it started; the window methods are static, keep no state and work on a handle
// that WindowOf or Main finds. A test calls Start, waits with WaitUntil for a page, clicks, and
// then calls WaitForExit. WaitUntil counts tries, not time: 60 seconds means 600 tries 100 ms
// apart and a last one, with the time spent in the condition on top.
inline bool WaitUntil(const std::function<bool()>& done, int seconds = 60) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// The destructor ends the process, so a test that stops early leaves no installer running. An
// object must not be copied, as both copies would close the same handles.
class InstallerWindow {
 public:
  ~InstallerWindow() { End(); }

  void Start(const std::wstring& arguments = L"") {
    std::wstring line = L"\"" + std::wstring(QuietRun::kInstaller) + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &process_));
  }
  // The full exit code once the process has ended; -1 when it did not end in time.
  long WaitForExit(int seconds = 60) {
    if (WaitForSingleObject(process_.hProcess, static_cast<DWORD>(seconds) * 1000) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    return static_cast<long>(code);
  }
  DWORD Pid() const { return process_.dwProcessId; }
  // Can be called again, as the cleared process_ makes the next call return at once.
  // TerminateProcess does not wait, so the process may still be ending on return.
  void End() {
    if (!process_.hProcess) return;
    if (WaitForSingleObject(process_.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(process_.hProcess, 1);
    CloseHandle(process_.hProcess);
    CloseHandle(process_.hThread);
    process_ = {};
  }

  static nlohmann::json Ui(const std::string& arguments) {
    const std::string out = QuietRun::Tool("ui " + arguments);
    try {
      return nlohmann::json::parse(out);
    } catch (...) {
      return nlohmann::json{{"ok", false}, {"raw", out}};
    }
  }
  static nlohmann::json Raw(const nlohmann::json& request) {
    std::string quoted;
    // The request goes to the tool inside single quotes, and selectors such as
    // frame[src='main.htm'] hold quotes themselves. Each one closes the quoting, adds an escaped
    // quote and opens it again: a'b becomes a'\''b.
    for (char c : request.dump()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return Ui("raw '" + quoted + "'");
  }
  static nlohmann::json Windows() { return Ui("list").value("windows", nlohmann::json::array()); }
  // The visible window showing the page ("main.htm", "ui/popup-testing.htm"), or 0.
  static uint64_t WindowOf(const std::string& page) {
    for (const auto& w : Windows())
      if (w.value("visible", false) && w.value("page", "") == "app://base/ui/" + page) return w.value("hwnd", 0ull);
    return 0;
  }
  static uint64_t Main() { return WindowOf("main.htm"); }
  // The frame of the page is shown in the main window.
  static bool FrameShown(const std::string& page) {
    // Without a main window the handle is 0 and the answer is false, with no element asked for.
    const uint64_t main = Main();
    return main && Element("frame[src='" + page + "']", main).value("visible", false);
  }
  // The first element matching, as the channel describes it; empty when none matches.
  static nlohmann::json Element(const std::string& selector, uint64_t hwnd) {
    const nlohmann::json reply = Raw({{"cmd", "select"}, {"selector", selector}, {"hwnd", hwnd}});
    if (!reply.value("ok", false) || !reply.contains("elements") || reply["elements"].empty())
      return nlohmann::json::object();
    return reply["elements"][0];
  }
  // An element that is missing gives an empty object, so false here can mean hidden or not there
  // at all. Enabled and Checked work the same way.
  static bool Visible(const std::string& selector, uint64_t hwnd) { return Element(selector, hwnd).value("visible", false); }
  static bool Enabled(const std::string& selector, uint64_t hwnd) { return Element(selector, hwnd).value("enabled", false); }
  static bool Checked(const std::string& selector, uint64_t hwnd) { return Element(selector, hwnd).value("checked", false); }
  static bool HasAttribute(const std::string& selector, const std::string& name, uint64_t hwnd) {
    const nlohmann::json e = Element(selector, hwnd);
    return e.contains("attributes") && e["attributes"].contains(name);
  }
  static bool Click(const std::string& selector, uint64_t hwnd) {
    return Raw({{"cmd", "click"}, {"selector", selector}, {"hwnd", hwnd}}).value("ok", false);
  }
  static bool Type(const std::string& selector, const std::string& text, uint64_t hwnd) {
    return Raw({{"cmd", "type"}, {"selector", selector}, {"text", text}, {"hwnd", hwnd}}).value("ok", false);
  }
  static void Picture(uint64_t hwnd, const std::string& name) {
    std::filesystem::create_directories(INTERACTIVE_PNG_DIR);
    // The reply is dropped, so a picture that could not be taken does not fail the test.
    Raw({{"cmd", "png"}, {"path", std::string(INTERACTIVE_PNG_DIR) + "/" + name + ".png"}, {"hwnd", hwnd}});
  }
  static nlohmann::json TrayIcons() { return Raw({{"cmd", "tray"}}).value("icons", nlohmann::json::array()); }
  static bool ClickTray(const std::string& button = "left") {
    return Raw({{"cmd", "tray-click"}, {"button", button}}).value("ok", false);
  }

 private:
  PROCESS_INFORMATION process_{};
};

}  // namespace e2e
