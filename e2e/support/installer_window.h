// Drives a run of the real installer through the kit's automation channel (`winsim ui`): its
// windows, the pages in the main window's frames, clicks, typing and pictures.
#pragma once

#include "quiet_run.h"

#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace e2e {

// A test's time limit in seconds as this build gives it: the sanitizers' build runs every program
// several times slower, and its limits are stretched by as much, so that they still tell a hang
// from a slow run.
int TimeLimit(int seconds);

// Polls every 100 ms; true once done() is, within TimeLimit(seconds).
bool WaitUntil(const std::function<bool()>& done, int seconds = 60);

class InstallerWindow {
 public:
  InstallerWindow() = default;
  InstallerWindow(const InstallerWindow&) = delete;
  InstallerWindow& operator=(const InstallerWindow&) = delete;
  ~InstallerWindow() { End(); }

  // The machine's installer with the arguments.
  void Start(const std::wstring& arguments = L"");
  // Any program of the machine, by its whole command line.
  void StartCommand(const std::wstring& commandLine);
  // The full exit code once the process has ended; -1 when it did not end in time.
  long WaitForExit(int seconds = 60) const;
  bool Running() const;
  DWORD Pid() const { return process_.dwProcessId; }
  // Ends the process if it still runs, and forgets it.
  void End();

  // One request of the channel's command line: its JSON answer, or {"ok": false, "raw": <output>}.
  static nlohmann::json Ui(const std::string& arguments);
  static nlohmann::json Raw(const nlohmann::json& request);
  // Each process that shows windows, as the channel describes it ("pid", "windows").
  static nlohmann::json Processes();
  // The windows of every process of the machine.
  static nlohmann::json Windows();
  // The visible window showing the page ("main.htm", "popup-testing.htm"), or 0.
  static uint64_t WindowOf(const std::string& page);
  static uint64_t Main() { return WindowOf("main.htm"); }
  // The frame of the page is shown in the main window.
  static bool FrameShown(const std::string& page);
  // Every element matching, in the window and its frames.
  static nlohmann::json Select(const std::string& selector, uint64_t hwnd);
  // The first element matching, as the channel describes it; empty when none matches.
  static nlohmann::json Element(const std::string& selector, uint64_t hwnd);
  // The first visible match (pages of one window share their ids); empty when none is shown.
  static nlohmann::json VisibleElement(const std::string& selector, uint64_t hwnd);
  // The text of each match, one a line.
  static std::string Text(const std::string& selector, uint64_t hwnd);
  static bool Visible(const std::string& selector, uint64_t hwnd) { return Element(selector, hwnd).value("visible", false); }
  static bool Enabled(const std::string& selector, uint64_t hwnd) { return Element(selector, hwnd).value("enabled", false); }
  static bool Checked(const std::string& selector, uint64_t hwnd) { return Element(selector, hwnd).value("checked", false); }
  static bool HasAttribute(const std::string& selector, const std::string& name, uint64_t hwnd);
  // Some match of the selector is shown.
  static bool Shown(const std::string& selector, uint64_t hwnd) { return !VisibleElement(selector, hwnd).empty(); }
  // The close-applications page is waiting for the applications it asked to close.
  static bool ClosePageWaiting(uint64_t hwnd = Main());
  // A user's click on the shown match.
  static bool Click(const std::string& selector, uint64_t hwnd = Main());
  // A user's click on an element of a list that scrolls (a tree of options): the wheel turns over
  // the list until the element is in view, then the element is clicked.
  static bool ClickInList(const std::string& selector, const std::string& list, uint64_t hwnd = Main());
  // Waits for the window showing the page and clicks the element in it.
  static bool ClickIn(const std::string& page, const std::string& selector, int seconds = 60);
  static bool Type(const std::string& selector, const std::string& text, uint64_t hwnd);
  // A key pressed where the window's focus is ("Tab", "Enter", "Space", "Escape", "Shift+Tab"...);
  // a key that opens something modal comes back after timeoutMs.
  static bool Key(const std::string& key, uint64_t hwnd, int timeoutMs = 5000);
  // The shown match has the keyboard's focus.
  static bool Focused(const std::string& selector, uint64_t hwnd);
  // Tab until the shown match has the focus, as a keyboard user goes round a page.
  static bool TabTo(const std::string& selector, uint64_t hwnd);
  // A PNG of the window under the name in the build's picture folder.
  static void Picture(uint64_t hwnd, const std::string& name);
  // The window's picture under the name, then each of its edges that is not wholly of the
  // frame's colour (0xRRGGBB), with where it breaks; empty when the frame is drawn whole.
  static std::string FrameGaps(uint64_t hwnd, const std::string& name, uint32_t rgb);
  static nlohmann::json TrayIcons();
  static bool ClickTray(const std::string& button = "left");

 private:
  PROCESS_INFORMATION process_{};
};

}  // namespace e2e
