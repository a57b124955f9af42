// Shared state of the user area: the window table, the thread queues and the prompts
// (message boxes, menus, folder browsers) that the automation channel answers.
#pragma once

#include "winsim/winuser.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace winsim::user {

struct Window {
  HWND hwnd = nullptr;
  std::wstring className;
  WNDPROC proc = nullptr;
  HINSTANCE instance = nullptr;
  LONG_PTR userData = 0;
  LONG_PTR id = 0;
  DWORD style = 0;
  DWORD exStyle = 0;
  std::wstring title;
  RECT rect{};  // relative to the parent for children, else screen coordinates
  HWND parent = nullptr;
  HWND owner = nullptr;
  DWORD thread = 0;
  bool messageOnly = false;
  bool destroying = false;
  bool minimized = false;
  bool maximized = false;
  // The update region, as a whole: a paint is owed (a new, shown, resized or invalidated window).
  bool invalid = true;
  RECT restore{};
  uint64_t created = 0;
  uint64_t z = 0;  // larger is nearer the top
  std::vector<LONG_PTR> extra;  // cbWndExtra, in pointer-sized slots
  HMENU systemMenu = nullptr;
  // Dialogs.
  DLGPROC dialogProc = nullptr;
  bool modal = false;
  bool dialogEnded = false;
  INT_PTR dialogResult = 0;
};
using WindowPtr = std::shared_ptr<Window>;

// The one lock of the window table. Never held while a procedure runs.
std::recursive_mutex& TableLock();
WindowPtr Find(HWND hwnd);            // null for a window that does not exist (any more)
// A window's title as it stands, read under the table's lock: its own thread may be setting it.
std::wstring TitleOf(const WindowPtr& w);
size_t TitleLength(const WindowPtr& w);
// The title copied into buf (capacity characters, ended by a 0; cut to fit): the characters copied.
size_t CopyTitle(const WindowPtr& w, LPWSTR buf, size_t capacity);
std::vector<WindowPtr> AllWindows();  // creation order
// Top-level windows, topmost first, then nearest the top first (message-only ones left out).
std::vector<WindowPtr> TopLevelWindows();
RECT ScreenRect(const WindowPtr& w);

// Marks a window's client area as needing a paint (InvalidateRect's work).
void Invalidate(HWND hwnd);

// Runs a window's procedure on the calling thread.
LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Queues.
struct ThreadQueue;
// The calling thread's queue (made on first use).
std::shared_ptr<ThreadQueue> CurrentQueue();
// Wakes the thread of a window or of an id, for prompts that were answered from elsewhere.
void WakeThread(DWORD threadId);
void DropWindowMessages(HWND hwnd);  // a destroyed window's posted messages and timers
// Queues a user's input (a button, a key) for the window's thread: GetMessage takes it after the
// messages posted before and after it, as Windows takes input after posted messages.
BOOL PostInputMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// The keys the calling thread's input holds down (GetKeyState reads them).
void SetKeyDown(UINT virtualKey, bool down);
bool KeyDownNow(int virtualKey);
// The dialog manager's share of a key pressed in a dialog, as IsDialogMessage does it: Enter
// (the default button's id, else IDOK) and Escape (IDCANCEL) go to the dialog as WM_COMMAND
// unless the focused control asks for them (WM_GETDLGCODE); true when the dialog took the key.
bool DialogKey(HWND dialog, HWND focus, UINT virtualKey);
// A key pressed in a message box: Tab and the arrows move between its buttons, Enter and Space
// choose the focused one (the default button to begin with), Escape chooses Cancel, or OK in a
// box with OK alone. An error text, or empty; *acted is false when the key does nothing there.
std::string PromptKey(HWND box, UINT virtualKey, bool shift, bool* acted);
// Runs messages of the calling thread until done() holds (checked after each message and on
// every wake-up). A WM_QUIT ends the wait too: it is posted again and false is answered.
bool PumpUntil(const std::function<bool()>& done);

// Prompts: the user's side of message boxes, menus and folder browsers.
struct Prompt {
  uint64_t id = 0;
  std::string kind;  // "messagebox", "menu", "folder"
  HWND hwnd = nullptr;   // the prompt's own window
  HWND owner = nullptr;
  DWORD thread = 0;
  std::wstring text, caption;
  UINT type = 0;
  int focus = -1;  // message boxes: the button the keyboard is on (-1: the default one)
  std::vector<std::pair<UINT_PTR, std::wstring>> items;  // menus: id, label
  // The answer handed over (a number, a path or null for cancel) and whether the prompt took it.
  std::optional<nlohmann::json> offered;
  bool decided = false;
  std::string refusal;
  std::condition_variable_any changed;  // under TableLock
};
using PromptPtr = std::shared_ptr<Prompt>;
std::vector<PromptPtr> Prompts();
// Hands an answer to the oldest open prompt of kind (or the given one); waits briefly for the
// prompt's thread to take it. An error text, or empty when it was taken.
std::string AnswerPrompt(const std::string& kind, uint64_t id, const nlohmann::json& answer);
void RegisterPrompt(const PromptPtr& p);
void UnregisterPrompt(const PromptPtr& p);

// Menus.
struct MenuItem {
  UINT flags = 0;
  UINT_PTR id = 0;
  std::wstring text;
};
std::vector<MenuItem> MenuItems(HMENU menu);

// A destroyed window's icons leave the notification area.
void DropTrayIcons(HWND hwnd);

// The automation channel of this process, opened with the first window.
void EnsureAutomation();

// A window class registered by the area itself (dialogs, message boxes).
void EnsureSystemClasses();

}  // namespace winsim::user
