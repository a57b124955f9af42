// Modal dialogs, message boxes, menus and the folder browser. What a user would answer comes
// from the automation channel (or a default in machine.json); the waiting thread keeps
// dispatching its messages meanwhile, as Windows' modal loops do.
#include "user/internal.h"

#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/shbrowse.h"
#include "winsim/strings.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace winsim::user {

namespace {

// Puts up each prompt as a Prompt record that the automation side can find and answer while the
// calling thread keeps pumping. MessageBoxTimeoutW, TrackPopupMenu and SHBrowseForFolderW fill in
// a Prompt and pass it to WaitForAnswer with a function that judges offers. AnswerPrompt, on
// another thread, stores an offer and wakes the prompt's thread, which accepts or refuses it.
// Template dialogs take no part in this: they pump until EndDialog marks the window as ended. The
// prompt list, the menu table and the offer fields are shared between threads under TableLock().
constexpr wchar_t kDialogClass[] = L"#32770";

// The list is allocated once and never destroyed, so it stays usable while static destructors run
// at exit. Hold TableLock() while touching it.
std::vector<PromptPtr>& PromptList() {
  static auto* v = new std::vector<PromptPtr>;
  return *v;
}
// Incremented before use, so the first prompt gets 1 and 0 stays free to mean "no id" in
// AnswerPrompt.
std::atomic<uint64_t> g_promptIds{0};

// Offers each message to the window's own dialogProc first and falls back to DefDlgProcW when that
// answers 0 or is not set. A nonzero return only means "handled": the real result is read from
// DWLP_MSGRESULT, except for WM_INITDIALOG, whose return value is itself the result.
LRESULT CALLBACK DialogWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  WindowPtr w = Find(hwnd);
  DLGPROC proc = w ? w->dialogProc : nullptr;
  INT_PTR r = proc ? proc(hwnd, msg, wParam, lParam) : FALSE;
  if (r) {
    if (msg == WM_INITDIALOG) return r;
    return GetWindowLongPtrW(hwnd, DWLP_MSGRESULT);
  }
  return DefDlgProcW(hwnd, msg, wParam, lParam);
}

// The machine's scripted answer for a kind of prompt, when there is one.
std::optional<nlohmann::json> ScriptedAnswer(const std::string& kind) {
  nlohmann::json j = MachineFact("/ui/" + kind, nlohmann::json());
  // Tests for the key, not the value, because null is a valid answer: it cancels the folder
  // browser.
  if (j.is_object() && j.contains("answer")) return j["answer"];
  return std::nullopt;
}

// Waits, dispatching, until the prompt took an answer; decide() checks an offered answer on
// the prompt's thread and answers an error text (empty: taken). With a time limit the wait also
// ends when it is up: false then, and the prompt took nothing.
bool WaitForAnswer(const PromptPtr& p, const std::function<std::string(const nlohmann::json&)>& decide,
                   DWORD limitMs = INFINITE) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs == INFINITE ? 0 : limitMs);
  bool timedOut = false;
  // PumpUntil's condition, run on the prompt's own thread. An offer that is already waiting wins
  // over an expired deadline, since the time limit counts only while nothing is offered.
  auto check = [&]() {
    std::unique_lock<std::recursive_mutex> lock(TableLock());
    if (p->decided) return true;
    if (limitMs != INFINITE && !p->offered && Clock::now() >= deadline) {
      timedOut = true;
      return true;
    }
    if (!p->offered) return false;
    nlohmann::json offered = *p->offered;
    // decide() runs without the lock because it may call into the application, as the folder
    // browser's callback does, and that code may need other threads to get at the window tables.
    // Hence the copy of the offer taken beforehand.
    lock.unlock();
    std::string error = decide(offered);
    lock.lock();
    p->offered.reset();
    // An empty error sets decided and ends the wait. Any other text is left in refusal for
    // AnswerPrompt to return, and the prompt stays open for another offer.
    p->refusal = error;
    p->decided = error.empty();
    p->changed.notify_all();
    return p->decided;
  };
  // The scripted answer goes in as an ordinary offer before the prompt is listed, so it passes the
  // same checks. If decide() refuses it, the prompt stays open and waits for the automation
  // channel.
  if (auto scripted = ScriptedAnswer(p->kind)) {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    p->offered = *scripted;
  }
  RegisterPrompt(p);
  // The timer's message wakes the loop when the time is up (again, should it come early).
  constexpr UINT_PTR kLimitTimer = 0x7FFE;
  // A limit of 0 still gets a 1 ms timer.
  if (limitMs != INFINITE && p->hwnd) SetTimer(p->hwnd, kLimitTimer, std::max<DWORD>(limitMs, 1), nullptr);
  PumpUntil(check);
  if (limitMs != INFINITE && p->hwnd) KillTimer(p->hwnd, kLimitTimer);
  UnregisterPrompt(p);
  return !timedOut;
}

// Makes the zero-sized, still hidden window that stands for a message box or folder browser. It
// belongs to the calling thread, which must also be the one that pumps; the caller shows and
// destroys it.
HWND PromptWindow(HWND owner, const std::wstring& title) {
  EnsureSystemClasses();
  return CreateWindowExW(WS_EX_DLGMODALFRAME, kDialogClass, title.c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU,
                         CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, owner, nullptr, nullptr, nullptr);
}

// Disables the owner for the life of a modal prompt, as Windows does; a child window named as
// the owner stands for its top-level window, which owns the prompt.
struct OwnerDisabled {
  HWND owner;
  bool disabled = false;
  explicit OwnerDisabled(HWND o)
      : owner(o && o != GetDesktopWindow() && IsWindow(o) ? GetAncestor(o, GA_ROOT) : nullptr) {
    // Only an enabled owner is disabled and later restored. With nested prompts on one owner, the
    // inner one finds it disabled already and leaves it so, and the outer one enables it again at
    // its own end.
    if (owner && IsWindowEnabled(owner)) {
      EnableWindow(owner, FALSE);
      disabled = true;
    }
  }
  ~OwnerDisabled() {
    if (disabled && IsWindow(owner)) EnableWindow(owner, TRUE);
  }
};

std::vector<int> ButtonsOf(UINT type) {
  // The low four bits of the type choose the button set; icon and default-button flags lie above
  // them. MB_YESNO | MB_ICONQUESTION is 0x24, and 0x24 & 0xF is 4, MB_YESNO, which gives IDYES and
  // IDNO.
  switch (type & 0xF) {
    case MB_OKCANCEL:
      return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
      return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL:
      return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO:
      return {IDYES, IDNO};
    case MB_RETRYCANCEL:
      return {IDRETRY, IDCANCEL};
    default:
      return {IDOK};
  }
}

struct Menu {
  bool popup = true;
  std::vector<MenuItem> items;
};
std::map<HMENU, Menu>& Menus() {
  static auto* m = new std::map<HMENU, Menu>;
  return *m;
}
// Handles step by 4 (0x60000, 0x60004, ...) and are not handed out again after DestroyMenu, so a
// stale handle fails its lookup instead of reaching a newer menu. Guarded by TableLock().
uintptr_t g_nextMenu = 0x60000;

}  // namespace

void EnsureSystemClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DialogWndProc;
    // Room for the three pointer-sized dialog slots, DWLP_MSGRESULT, DWLP_DLGPROC and DWLP_USER.
    // DialogWndProc reads the first, so the class can't do without it.
    wc.cbWndExtra = 3 * sizeof(LONG_PTR);
    wc.lpszClassName = kDialogClass;
    RegisterClassExW(&wc);
  });
}

// Returns a copy of the list, so the caller can walk it without the lock, but the Prompt objects
// in it are shared with their waiting threads.
std::vector<PromptPtr> Prompts() {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  return PromptList();
}

void RegisterPrompt(const PromptPtr& p) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  PromptList().push_back(p);
}

void UnregisterPrompt(const PromptPtr& p) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto& v = PromptList();
  v.erase(std::remove(v.begin(), v.end(), p), v.end());
  p->changed.notify_all();
}

// Offers an answer to an open prompt and blocks until its thread has judged it. A nonzero id picks
// that prompt whatever its kind; id 0 picks the longest-open prompt of the kind. Returns an empty
// string when the answer was taken, otherwise the reason it was not.
std::string AnswerPrompt(const std::string& kind, uint64_t id, const nlohmann::json& answer) {
  std::unique_lock<std::recursive_mutex> lock(TableLock());
  PromptPtr p;
  for (auto& q : PromptList())
    if ((id && q->id == id) || (!id && q->kind == kind)) {
      p = q;
      break;
    }
  if (!p) return "no open " + (kind.empty() ? std::string("prompt") : kind);
  p->offered = answer;
  // A refusal left from an earlier offer would satisfy the wait below at once and be reported as
  // the verdict on this one.
  p->refusal.clear();
  DWORD thread = p->thread;
  lock.unlock();
  // The prompt's thread may be asleep in its message loop; the empty message makes it run its
  // check again.
  PostThreadMessageW(thread, WM_NULL, 0, 0);
  lock.lock();
  bool settled = p->changed.wait_for(lock, std::chrono::seconds(5), [&] { return p->decided || !p->refusal.empty(); });
  if (!settled) return "the prompt's thread did not take the answer in time";
  return p->decided ? "" : p->refusal;
}

std::vector<MenuItem> MenuItems(HMENU menu) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto it = Menus().find(menu);
  return it == Menus().end() ? std::vector<MenuItem>{} : it->second.items;
}

}  // namespace winsim::user

using namespace winsim::user;

// WM_CLOSE does not destroy the dialog. It becomes a posted IDCANCEL command, so the dialog
// procedure decides whether to call EndDialog.
LRESULT DefDlgProcW(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CLOSE:
      PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
      return 0;
    case WM_INITDIALOG:
      return TRUE;
  }
  return DefWindowProcW(dialog, msg, wParam, lParam);
}

INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND owner, DLGPROC dialogProc,
                                LPARAM initParam) {
  if (!dialogTemplate || !dialogProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  // The fixed part of a DLGTEMPLATE takes 18 bytes: two DWORDs, the control count and four 16-bit
  // coordinates. After it come the menu and class entries, each a single zero word when absent,
  // and then the zero-terminated title.
  const WORD* words = reinterpret_cast<const WORD*>(reinterpret_cast<const BYTE*>(dialogTemplate) + 18);
  if (words[0] != 0 || words[1] != 0 || dialogTemplate->cdit != 0) {
    // Menus, private classes and controls in templates are not needed by anything we run.
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  std::wstring title;
  for (const WORD* t = words + 2; *t; ++t) title += static_cast<wchar_t>(*t);
  EnsureSystemClasses();
  DWORD style = dialogTemplate->style;
  // Created without WS_VISIBLE, so that WM_INITDIALOG can set the dialog up before it appears. It
  // is shown afterwards only if the template asked for it and the procedure has not already ended
  // or destroyed it.
  HWND hwnd = CreateWindowExW(dialogTemplate->dwExtendedStyle, L"#32770", title.c_str(), style & ~WS_VISIBLE,
                              dialogTemplate->x, dialogTemplate->y, dialogTemplate->cx, dialogTemplate->cy,
                              owner == GetDesktopWindow() ? nullptr : owner, nullptr, instance, nullptr);
  if (!hwnd) return -1;
  WindowPtr w = Find(hwnd);
  {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    w->dialogProc = dialogProc;
    w->modal = true;
  }
  OwnerDisabled disabled(owner);
  CallProc(hwnd, WM_INITDIALOG, 0, initParam);
  if ((style & WS_VISIBLE) && IsWindow(hwnd) && !w->dialogEnded) ShowWindow(hwnd, SW_SHOW);
  PumpUntil([&] { return w->dialogEnded || !IsWindow(hwnd); });
  INT_PTR result = w->dialogResult;
  if (IsWindow(hwnd)) DestroyWindow(hwnd);
  return result;
}

// Only records the result and marks the dialog as ended; DialogBoxIndirectParamW destroys the
// window once its loop sees the mark. That makes it fit to call from inside the dialog procedure,
// even during WM_INITDIALOG.
BOOL EndDialog(HWND dialog, INT_PTR result) {
  WindowPtr w = Find(dialog);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    w->dialogResult = result;
    w->dialogEnded = true;
    w->style &= ~WS_VISIBLE;
  }
  PostMessageW(dialog, WM_NULL, 0, 0);  // wakes the modal loop
  return TRUE;
}

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  return MessageBoxTimeoutW(owner, text, caption, type, 0, INFINITE);
}

int MessageBoxTimeoutW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type, WORD, DWORD milliseconds) {
  std::wstring title = caption ? caption : L"Error";
  HWND hwnd = PromptWindow(owner, title);
  if (!hwnd) return 0;
  auto p = std::make_shared<Prompt>();
  p->id = ++g_promptIds;
  p->kind = "messageBox";
  p->hwnd = hwnd;
  p->owner = owner;
  p->thread = GetWindowThreadProcessId(hwnd, nullptr);
  p->text = text ? text : L"";
  p->caption = title;
  p->type = type;
  ShowWindow(hwnd, SW_SHOW);
  int chosen = 0;
  {
    OwnerDisabled disabled(owner);
    auto buttons = ButtonsOf(type);
    const bool answered = WaitForAnswer(
        p,
        [&](const nlohmann::json& a) -> std::string {
          if (!a.is_number_integer()) return "a message box takes a button number";
          int b = a.get<int>();
          // Only a button the box shows is accepted: an MB_YESNO box takes 6 (IDYES) or 7 (IDNO)
          // and refuses 1 (IDOK).
          if (std::find(buttons.begin(), buttons.end(), b) == buttons.end())
            return "the box has no button " + std::to_string(b);
          chosen = b;
          return "";
        },
        milliseconds);
    if (!answered) chosen = MB_TIMEDOUT;
  }
  if (IsWindow(hwnd)) DestroyWindow(hwnd);
  return chosen;
}

// ---- menus ----

HMENU CreatePopupMenu() {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  HMENU m = reinterpret_cast<HMENU>(g_nextMenu);
  g_nextMenu += 4;
  Menus()[m] = Menu{};
  return m;
}

HMENU CreateMenu() {
  HMENU m = CreatePopupMenu();
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  Menus()[m].popup = false;
  return m;
}

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR idNewItem, LPCWSTR text) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto it = Menus().find(menu);
  if (it == Menus().end()) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  MenuItem item;
  item.flags = flags;
  item.id = idNewItem;
  // Separators keep no text, even if the caller passes some.
  if (!(flags & MF_SEPARATOR) && text) item.text = text;
  it->second.items.push_back(item);
  return TRUE;
}

BOOL DestroyMenu(HMENU menu) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  if (!Menus().erase(menu)) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL IsMenu(HMENU menu) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  return Menus().count(menu) ? TRUE : FALSE;
}

int GetMenuItemCount(HMENU menu) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto it = Menus().find(menu);
  return it == Menus().end() ? -1 : static_cast<int>(it->second.items.size());
}

// Returns the item's earlier grayed and disabled bits, or -1 when the menu or item does not exist,
// so 0 means "was enabled" and not failure.
BOOL EnableMenuItem(HMENU menu, UINT idItem, UINT enable) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto it = Menus().find(menu);
  if (it == Menus().end()) return -1;
  auto& items = it->second.items;
  for (size_t i = 0; i < items.size(); ++i) {
    // Positions count from 0 and include separators: in the menu built by GetSystemMenu, Close is
    // at position 6, after the separator at 5.
    bool hit = (enable & MF_BYPOSITION) ? i == idItem : items[i].id == idItem;
    if (!hit) continue;
    UINT old = items[i].flags & (MF_GRAYED | MF_DISABLED);
    items[i].flags = (items[i].flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
    return static_cast<BOOL>(old);
  }
  return -1;
}

// The menu is built on first request and kept with the window, so an item the program grays stays
// gray on later calls. Reverting drops it and returns null; the next plain call builds a fresh
// default menu.
HMENU GetSystemMenu(HWND hwnd, BOOL revert) {
  WindowPtr w = Find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (revert) {
    if (w->systemMenu) DestroyMenu(w->systemMenu);
    w->systemMenu = nullptr;
    return nullptr;
  }
  if (!w->systemMenu) {
    HMENU m = CreatePopupMenu();
    AppendMenuW(m, MF_STRING, SC_RESTORE, L"&Restore");
    AppendMenuW(m, MF_STRING, SC_MOVE, L"&Move");
    AppendMenuW(m, MF_STRING, SC_SIZE, L"&Size");
    AppendMenuW(m, MF_STRING, SC_MINIMIZE, L"Mi&nimize");
    AppendMenuW(m, MF_STRING, SC_MAXIMIZE, L"Ma&ximize");
    AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(m, MF_STRING, SC_CLOSE, L"&Close\tAlt+F4");
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    w->systemMenu = m;
  }
  return w->systemMenu;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*) {
  if (!IsMenu(menu)) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  if (!IsWindow(owner)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  auto p = std::make_shared<Prompt>();
  p->id = ++g_promptIds;
  p->kind = "menu";
  p->owner = owner;
  p->thread = GetWindowThreadProcessId(owner, nullptr);
  p->caption = L"(" + std::to_wstring(x) + L", " + std::to_wstring(y) + L")";
  for (auto& item : MenuItems(menu))
    if (!(item.flags & MF_SEPARATOR)) p->items.emplace_back(item.id, item.text);
  UINT_PTR chosen = 0;
  // A copy taken as the menu opens: answers are judged against it, so changes to the menu during
  // the wait have no effect on this call.
  auto items = MenuItems(menu);
  WaitForAnswer(p, [&](const nlohmann::json& a) -> std::string {
    if (!a.is_number_integer()) return "a menu takes a command id (0 dismisses it)";
    UINT_PTR id = a.get<UINT_PTR>();
    if (id == 0) {
      chosen = 0;
      return "";
    }
    for (auto& item : items)
      if (item.id == id && !(item.flags & MF_SEPARATOR)) {
        if (item.flags & (MF_GRAYED | MF_DISABLED)) return "the item is disabled";
        chosen = id;
        return "";
      }
    return "the menu has no item " + std::to_string(id);
  });
  // With TPM_RETURNCMD the chosen id is the return value and no message goes out. Otherwise
  // WM_COMMAND is posted, so the owner handles it only after this call has returned.
  if (flags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
  if (chosen && !(flags & TPM_NONOTIFY)) PostMessageW(owner, WM_COMMAND, chosen, 0);
  return chosen ? TRUE : FALSE;
}

// ---- folder browser ----

struct _ITEMIDLIST {
  uint32_t magic;
  wchar_t path[MAX_PATH + 1];
};

namespace {

constexpr uint32_t kPidlMagic = 0x50494431;

PIDLIST_ABSOLUTE NewPidl(const std::wstring& path) {
  // malloc: an item may be handed back to a task-allocator free.
  auto* p = static_cast<ITEMIDLIST*>(std::calloc(1, sizeof(ITEMIDLIST)));
  if (!p) return nullptr;
  p->magic = kPidlMagic;
  // Longer paths are cut to MAX_PATH characters. The array has one more, which calloc left zero,
  // so the path is always terminated.
  size_t n = std::min<size_t>(path.size(), MAX_PATH);
  std::copy(path.begin(), path.begin() + n, p->path);
  return p;
}

struct Browser {
  bool okEnabled = true;
};

// Takes the messages a BrowseCallbackProc sends back to the browser window. BFFM_ENABLEOK lands in
// the Browser that SHBrowseForFolderW keeps on its stack; BFFM_SETSELECTIONW is accepted without
// effect.
LRESULT CALLBACK BrowserProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* b = reinterpret_cast<Browser*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (b && msg == BFFM_ENABLEOK) {
    b->okEnabled = lParam != 0;
    return 0;
  }
  if (msg == BFFM_SETSELECTIONW) return 0;
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

PIDLIST_ABSOLUTE SHBrowseForFolderW(LPBROWSEINFOW info) {
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HWND hwnd = PromptWindow(info->hwndOwner, L"Browse For Folder");
  if (!hwnd) return nullptr;
  Browser browser;
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&browser));
  SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&BrowserProc));
  ShowWindow(hwnd, SW_SHOW);
  auto p = std::make_shared<Prompt>();
  p->id = ++g_promptIds;
  p->kind = "folder";
  p->hwnd = hwnd;
  p->owner = info->hwndOwner;
  p->thread = GetWindowThreadProcessId(hwnd, nullptr);
  p->caption = L"Browse For Folder";
  p->text = info->lpszTitle ? info->lpszTitle : L"";
  // The callback hears of the window only once BrowserProc is in place, so it can already send
  // messages to it, and before the prompt is listed for answers.
  if (info->lpfn) info->lpfn(hwnd, BFFM_INITIALIZED, 0, info->lParam);
  std::optional<std::wstring> chosen;
  {
    OwnerDisabled disabled(info->hwndOwner);
    WaitForAnswer(p, [&](const nlohmann::json& a) -> std::string {
      if (a.is_null()) {
        chosen.reset();
        return "";
      }
      if (!a.is_string()) return "a folder browser takes a folder path or null";
      auto full = winsim::FullWindowsPath(winsim::FromUtf8(a.get<std::string>()));
      auto host = full ? winsim::HostPath(*full) : std::nullopt;
      std::error_code ec;
      if (!host || !std::filesystem::is_directory(*host, ec)) return "no such folder in the machine";
      // The folder as the machine spells it.
      std::wstring folder = winsim::WindowsPathOfHost(*host);
      // Each offered folder starts with OK enabled. The callback can veto it by sending
      // BFFM_ENABLEOK with lParam 0 during BFFM_SELCHANGED; it has to send, not post, because the
      // flag is read right after the callback returns.
      browser.okEnabled = true;
      if (info->lpfn) {
        PIDLIST_ABSOLUTE sel = NewPidl(folder);
        info->lpfn(hwnd, BFFM_SELCHANGED, reinterpret_cast<LPARAM>(sel), info->lParam);
        ILFree(sel);
      }
      if (!browser.okEnabled) return "OK is disabled for that folder";
      chosen = folder;
      return "";
    });
  }
  if (IsWindow(hwnd)) DestroyWindow(hwnd);
  if (!chosen) return nullptr;
  if (info->pszDisplayName) {
    // The display name is the last path component: "C:\Tools\Bin" gives "Bin". For a root such as
    // "C:\" nothing follows the backslash, so the whole path is used. The caller's buffer must
    // hold MAX_PATH characters.
    std::wstring name = chosen->substr(chosen->find_last_of(L'\\') + 1);
    if (name.empty()) name = *chosen;
    size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
    std::copy(name.begin(), name.begin() + n, info->pszDisplayName);
    info->pszDisplayName[n] = 0;
  }
  // The caller owns the returned item and must free it.
  return NewPidl(*chosen);
}

BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR path) {
  if (!path) return FALSE;
  path[0] = 0;
  if (!pidl || pidl->magic != kPidlMagic) return FALSE;
  // The buffer must hold MAX_PATH characters however short the path is, since wcsncpy fills the
  // rest with zeros. It does not terminate a path that reaches the limit, hence the explicit zero
  // after it.
  std::wcsncpy(path, pidl->path, MAX_PATH - 1);
  path[MAX_PATH - 1] = 0;
  return TRUE;
}

void ILFree(PIDLIST_ABSOLUTE pidl) { std::free(pidl); }
