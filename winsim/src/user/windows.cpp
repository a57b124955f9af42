// Window classes, windows, their state and geometry.
#include "user/internal.h"
#include "user/x11_view.h"

#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/process.h"
#include "winsim/strings.h"

#include <algorithm>
#include <atomic>

namespace winsim::user {

namespace {

// Keeps the window classes and the table of live windows, and turns API calls into state changes
// plus the messages that report them. CreateWindowExW copies what it needs from a class into a
// Window, enters it in the table and then sends the creation messages; later calls look the handle
// up again, and DestroyWindow takes the entry out. TableLock() guards the shared tables, and
// messages go out after the lock's scope ends, because a window procedure may call back into these
// functions or destroy the window. Shared pointers keep a Window readable after its entry has
// gone.
struct ClassInfo {
  WNDCLASSEXW wc{};
  std::wstring name;
  ATOM atom = 0;
};

std::map<std::wstring, ClassInfo>& Classes() {
  static auto* m = new std::map<std::wstring, ClassInfo>;
  return *m;
}
std::map<HWND, WindowPtr>& Table() {
  static auto* m = new std::map<HWND, WindowPtr>;
  return *m;
}
// Source of both creation numbers and z values. As one rising counter serves both, a window just
// created or raised gets a z above every value handed out before.
uint64_t g_counter = 0;
// Handles rise by 4 and are not reused, so a stale handle fails its lookup instead of reaching a
// newer window.
uintptr_t g_nextHandle = 0x20000;
ATOM g_nextAtom = 0xC000;
HWND g_foreground = nullptr;
// Focus and active window are kept per thread, while the foreground window above is shared and
// accessed under TableLock().
thread_local HWND t_focus = nullptr;
thread_local HWND t_active = nullptr;
POINT g_cursor{0, 0};

// Turns either form of class name into a key of Classes(): text is case-folded, and an atom
// carried in the pointer value is searched for. If "MyClass" was registered as atom 0xC000, both
// forms give the same key. An unknown atom gives an empty key, and a null pointer is read as atom
// 0.
std::wstring ClassKey(LPCWSTR name) {
  if (IS_INTRESOURCE(name)) {
    ATOM atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
    for (auto& [key, c] : Classes())
      if (c.atom == atom) return key;
    return L"";
  }
  return FoldCase(std::wstring(name));
}

// For callers that already hold TableLock().
WindowPtr FindLocked(HWND hwnd) {
  auto it = Table().find(hwnd);
  return it == Table().end() ? nullptr : it->second;
}

// Used where a bad handle must be reported through the last error; plain Find leaves the last
// error alone.
WindowPtr Require(HWND hwnd) {
  WindowPtr w = Find(hwnd);
  if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

// Both parts are needed: SetWindowLongPtrW can change the style without touching the parent, and
// SetParent can change the parent without touching the style.
bool IsChild(const WindowPtr& w) { return (w->style & WS_CHILD) && w->parent; }

// Returns a snapshot in creation order. Callers send messages while walking it, and those may add
// or remove table entries.
std::vector<WindowPtr> ChildrenOf(HWND parent) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  std::vector<WindowPtr> out;
  for (auto& [h, w] : Table())
    if (w->parent == parent && (w->style & WS_CHILD)) out.push_back(w);
  std::sort(out.begin(), out.end(), [](const WindowPtr& a, const WindowPtr& b) { return a->created < b->created; });
  return out;
}

void SendSizeAndMove(HWND hwnd, UINT sizeType) {
  WindowPtr w = Find(hwnd);
  if (!w) return;
  // Copied once, so both messages describe the same geometry even if the WM_SIZE handler moves the
  // window. A 300 by 200 window sends 300 in the low word and 200 in the high word.
  RECT r = w->rect;
  SendMessageW(hwnd, WM_SIZE, sizeType, MAKELPARAM(r.right - r.left, r.bottom - r.top));
  SendMessageW(hwnd, WM_MOVE, 0, MAKELPARAM(r.left, r.top));
}

// Runs from the top down: a parent handles WM_DESTROY while its children still exist. Marking each
// child first makes a DestroyWindow call on it from a handler return at once.
void DestroyPhaseOne(HWND hwnd) {
  SendMessageW(hwnd, WM_DESTROY, 0, 0);
  for (auto& c : ChildrenOf(hwnd)) {
    c->destroying = true;
    DestroyPhaseOne(c->hwnd);
  }
}

// Runs from the bottom up, so a window gets WM_NCDESTROY after its children have left the table.
void DestroyPhaseTwo(HWND hwnd) {
  for (auto& c : ChildrenOf(hwnd)) DestroyPhaseTwo(c->hwnd);
  SendMessageW(hwnd, WM_NCDESTROY, 0, 0);
  // Cleanup comes after WM_NCDESTROY so that a tray icon added by that handler is removed too.
  DropWindowMessages(hwnd);
  DropTrayIcons(hwnd);
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto it = Table().find(hwnd);
  if (it != Table().end()) {
    // Set on the object before its entry goes, since code still holding the pointer can read the
    // flag after the handle stops resolving.
    it->second->dialogEnded = true;
    Table().erase(it);
  }
  if (g_foreground == hwnd) g_foreground = nullptr;
  if (t_focus == hwnd) t_focus = nullptr;
  if (t_active == hwnd) t_active = nullptr;
}

RECT WorkAreaOfPrimary() {
  // These values stand if the call below leaves the rectangle untouched.
  RECT r{0, 0, 1920, 1040};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0);
  return r;
}

}  // namespace

// Recursive because locked functions nest: GetWindowRect holds the lock while ScreenRect calls
// Find, which takes it again.
std::recursive_mutex& TableLock() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

// The returned pointer keeps the Window alive but not registered. After sending a message, look
// the handle up again before relying on the window still existing.
WindowPtr Find(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto it = Table().find(hwnd);
  return it == Table().end() ? nullptr : it->second;
}

std::wstring TitleOf(const WindowPtr& w) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  return w->title;
}

size_t TitleLength(const WindowPtr& w) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  return w->title.size();
}

size_t CopyTitle(const WindowPtr& w, LPWSTR buf, size_t capacity) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  // capacity includes the terminator and must be at least 1, or the subtraction wraps. With
  // capacity 4, "Hello" is stored as "Hel" and the result is 3.
  const size_t n = std::min(w->title.size(), capacity - 1);
  std::copy(w->title.begin(), w->title.begin() + static_cast<std::ptrdiff_t>(n), buf);
  buf[n] = 0;
  return n;
}

// Looks the handle up again under the lock, so a window destroyed since the caller's snapshot is
// skipped.
void Invalidate(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto it = Table().find(hwnd);
  if (it != Table().end()) it->second->invalid = true;
}

std::vector<WindowPtr> AllWindows() {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  std::vector<WindowPtr> out;
  for (auto& [h, w] : Table()) out.push_back(w);
  std::sort(out.begin(), out.end(), [](const WindowPtr& a, const WindowPtr& b) { return a->created < b->created; });
  return out;
}

// Front to back: topmost windows come first, then higher z before lower. Message-only windows are
// left out.
std::vector<WindowPtr> TopLevelWindows() {
  std::vector<WindowPtr> out;
  for (auto& w : AllWindows())
    if (!IsChild(w) && !w->messageOnly) out.push_back(w);
  // Stability matters for equal z values: windows sent to HWND_BOTTOM all have z 0 and keep their
  // creation order.
  std::stable_sort(out.begin(), out.end(), [](const WindowPtr& a, const WindowPtr& b) {
    bool ta = a->exStyle & WS_EX_TOPMOST, tb = b->exStyle & WS_EX_TOPMOST;
    if (ta != tb) return ta;
    return a->z > b->z;
  });
  return out;
}

// A child's rectangle is relative to its parent, so the origins of all ancestors are added. A
// child at 10,20 in a top-level window at 100,200 comes out at 110,220. The limit of 64 levels
// ends the walk if parents form a loop.
RECT ScreenRect(const WindowPtr& w) {
  RECT r = w->rect;
  WindowPtr p = IsChild(w) ? Find(w->parent) : nullptr;
  for (int depth = 0; p && depth < 64; ++depth) {
    r.left += p->rect.left;
    r.right += p->rect.left;
    r.top += p->rect.top;
    r.bottom += p->rect.top;
    p = IsChild(p) ? Find(p->parent) : nullptr;
  }
  return r;
}

LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  WindowPtr w = Find(hwnd);
  if (!w) return 0;
  // Read before the call, so a procedure that replaces itself during a message takes effect from
  // the next one. A window with no procedure, such as the taskbar made below, gets the default
  // handling.
  WNDPROC proc = w->proc;
  return proc ? proc(hwnd, msg, wParam, lParam) : DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace winsim::user

using namespace winsim::user;
using winsim::FoldCase;

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
  // A name given as an atom is refused here, because a new class needs text to build its key from.
  if (!wc || !wc->lpszClassName || IS_INTRESOURCE(wc->lpszClassName) || !*wc->lpszClassName || !wc->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  std::wstring key = FoldCase(std::wstring(wc->lpszClassName));
  if (Classes().count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  ClassInfo c;
  c.wc = *wc;
  c.name = wc->lpszClassName;
  // The caller may free its strings after this call. The name lives on in c.name, and both
  // borrowed pointers are cleared rather than kept.
  c.wc.lpszClassName = nullptr;
  c.wc.lpszMenuName = nullptr;
  c.atom = g_nextAtom++;
  Classes()[key] = c;
  return c.atom;
}

// The instance is ignored: a class name is unique across the whole table, whichever module
// registered it.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  std::wstring key = ClassKey(className);
  if (key.empty() || !Classes().count(key)) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  // A window stores its class name and not a link to the ClassInfo, so users of the class are
  // found by comparing folded names.
  for (auto& [h, w] : Table())
    if (FoldCase(w->className) == key) {
      SetLastError(ERROR_CLASS_HAS_WINDOWS);
      return FALSE;
    }
  Classes().erase(key);
  return TRUE;
}

BOOL GetClassInfoExW(HINSTANCE, LPCWSTR className, LPWNDCLASSEXW wc) {
  if (!className || !wc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  EnsureSystemClasses();
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  std::wstring key = ClassKey(className);
  auto it = Classes().find(key);
  if (key.empty() || it == Classes().end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  *wc = it->second.wc;
  wc->cbSize = sizeof(WNDCLASSEXW);
  // The stored pointer was cleared at registration, so the caller gets back the name or atom it
  // asked with.
  wc->lpszClassName = className;
  // The atom doubles as the true result.
  return it->second.atom;
}

int GetClassNameW(HWND hwnd, LPWSTR name, int maxCount) {
  WindowPtr w = Require(hwnd);
  if (!w || !name || maxCount <= 0) return 0;
  // maxCount includes the terminator, so at most maxCount - 1 characters are copied.
  int n = std::min<int>(static_cast<int>(w->className.size()), maxCount - 1);
  std::copy(w->className.begin(), w->className.begin() + n, name);
  name[n] = 0;
  return n;
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  EnsureSystemClasses();
  auto w = std::make_shared<Window>();
  {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    std::wstring key = className ? ClassKey(className) : L"";
    auto it = Classes().find(key);
    if (key.empty() || it == Classes().end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    if (style & WS_CHILD) {
      if (!parent || parent == HWND_MESSAGE || !FindLocked(parent)) {
        SetLastError(parent ? ERROR_INVALID_WINDOW_HANDLE : ERROR_TLW_WITH_WSCHILD);
        return nullptr;
      }
      w->parent = parent;
      // For a child window the menu argument carries its control id.
      w->id = reinterpret_cast<LONG_PTR>(menu);
    } else if (parent == HWND_MESSAGE) {
      w->messageOnly = true;
    } else if (parent) {
      // An owner has to be a top-level window. If a button is passed as parent, the loop climbs to
      // the window that contains it and makes that the owner.
      WindowPtr p = FindLocked(parent);
      if (!p) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
      }
      while (IsChild(p)) p = FindLocked(p->parent);
      w->owner = p ? p->hwnd : nullptr;
    }
    const ClassInfo& c = it->second;
    w->className = c.name;
    w->proc = c.wc.lpfnWndProc;
    w->instance = instance;
    // Extra bytes are kept in pointer-sized slots, rounded up: with 8-byte slots, 12 bytes need
    // (12 + 7) / 8 = 2. A negative count is treated as zero.
    w->extra.assign((std::max(c.wc.cbWndExtra, 0) + sizeof(LONG_PTR) - 1) / sizeof(LONG_PTR), 0);
    // Visibility is held back until the ShowWindow call at the end. With the bit already set, that
    // call would see no change and send no WM_SHOWWINDOW.
    w->style = style & ~WS_VISIBLE;
    w->exStyle = exStyle;
    w->title = windowName ? windowName : L"";
    w->thread = GetCurrentThreadId();
    bool overlapped = !(style & (WS_CHILD | WS_POPUP));
    // A default x also replaces y. Overlapped windows step down and right by 26 pixels: a counter
    // of 3 gives an offset of 78, and the steps start over after eight.
    if (x == CW_USEDEFAULT) {
      RECT work = WorkAreaOfPrimary();
      int step = static_cast<int>(g_counter % 8) * 26;
      x = overlapped ? work.left + step : 0;
      y = overlapped ? work.top + step : 0;
    }
    // A default width also replaces height. An overlapped window takes three quarters of the work
    // area, so 1920 by 1040 gives 1440 by 780; other windows get zero size.
    if (width == CW_USEDEFAULT) {
      RECT work = WorkAreaOfPrimary();
      width = overlapped ? (work.right - work.left) * 3 / 4 : 0;
      height = overlapped ? (work.bottom - work.top) * 3 / 4 : 0;
    }
    w->rect = RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)};
    w->created = ++g_counter;
    w->z = w->created;
    w->hwnd = reinterpret_cast<HWND>(g_nextHandle);
    g_nextHandle += 4;
    // Entered before the first message is sent, so the procedure can already use the handle in API
    // calls.
    Table()[w->hwnd] = w;
  }
  EnsureAutomation();
  CurrentQueue();
  HWND hwnd = w->hwnd;
  CREATESTRUCTW cs{};
  cs.lpCreateParams = param;
  cs.hInstance = instance;
  cs.hMenu = menu;
  cs.hwndParent = parent;
  cs.x = x;
  cs.y = y;
  cs.cx = width;
  cs.cy = height;
  cs.style = static_cast<LONG>(style);
  cs.lpszName = windowName;
  cs.lpszClass = className;
  cs.dwExStyle = exStyle;
  // A refused creation still runs both destroy phases, unless a handler has already removed the
  // window. The error is set last because handlers run during the teardown and may change it.
  auto fail = [&]() -> HWND {
    if (Find(hwnd)) {
      w->destroying = true;
      DestroyPhaseOne(hwnd);
      DestroyPhaseTwo(hwnd);
    }
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  };
  // This message reaches the procedure before WM_NCCREATE, so a procedure that attaches its data
  // in WM_NCCREATE has to cope without that data here.
  if (!(style & WS_CHILD)) {
    MINMAXINFO mmi{};
    RECT work = WorkAreaOfPrimary();
    mmi.ptMaxSize = POINT{work.right - work.left, work.bottom - work.top};
    mmi.ptMaxTrackSize = mmi.ptMaxSize;
    SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
  }
  // WM_NCCREATE refuses with zero, whereas WM_CREATE below refuses with -1 and lets any other
  // result pass.
  if (!SendMessageW(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) return fail();
  RECT client = w->rect;
  SendMessageW(hwnd, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&client));
  if (SendMessageW(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) return fail();
  // The WM_CREATE handler may have destroyed the window and still reported success.
  if (!Find(hwnd)) return nullptr;
  SendSizeAndMove(hwnd, SIZE_RESTORED);
  if (IsChild(w) && !(exStyle & WS_EX_NOPARENTNOTIFY))
    SendMessageW(w->parent, WM_PARENTNOTIFY, MAKEWPARAM(WM_CREATE, w->id), reinterpret_cast<LPARAM>(hwnd));
  if (style & WS_VISIBLE) ShowWindow(hwnd, SW_SHOW);
  // Showing the window runs its handlers as well, so the handle is checked once more before it is
  // returned.
  return Find(hwnd) ? hwnd : nullptr;
}

BOOL DestroyWindow(HWND hwnd) {
  WindowPtr w = Require(hwnd);
  if (!w) return FALSE;
  // Only the thread that created a window may destroy it.
  if (w->thread != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // A handler that calls DestroyWindow again during the teardown ends here, so the messages are
  // not sent twice.
  if (w->destroying) return TRUE;
  w->destroying = true;
  // Owned windows go first, while their owner is still in the table. The snapshot stays usable as
  // nested calls remove entries.
  for (auto& o : AllWindows())
    if (o->owner == hwnd && !IsChild(o)) DestroyWindow(o->hwnd);
  w->style &= ~WS_VISIBLE;
  // The parent is told before the teardown, while the child's handle still resolves.
  if (IsChild(w) && !(w->exStyle & WS_EX_NOPARENTNOTIFY) && Find(w->parent))
    SendMessageW(w->parent, WM_PARENTNOTIFY, MAKEWPARAM(WM_DESTROY, w->id), reinterpret_cast<LPARAM>(hwnd));
  DestroyPhaseOne(hwnd);
  DestroyPhaseTwo(hwnd);
  ViewStateChanged(hwnd);
  return TRUE;
}

BOOL IsWindow(HWND hwnd) { return Find(hwnd) != nullptr; }

// Supplies the default behaviour by turning one message into the next: SC_CLOSE becomes WM_CLOSE,
// and WM_CLOSE becomes DestroyWindow. A procedure can stop the chain by not passing a message on.
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_NCHITTEST:
      return HTCLIENT;
    case WM_NCACTIVATE:
      return TRUE;
    case WM_ERASEBKGND:
      return 1;
    // The title is stored here and not in SetWindowTextW, so a procedure that keeps WM_SETTEXT to
    // itself leaves the title unchanged.
    case WM_SETTEXT: {
      WindowPtr w = Find(hwnd);
      if (!w) return FALSE;
      std::lock_guard<std::recursive_mutex> lock(TableLock());
      w->title = lParam ? reinterpret_cast<LPCWSTR>(lParam) : L"";
      return TRUE;
    }
    case WM_GETTEXTLENGTH: {
      WindowPtr w = Find(hwnd);
      return w ? static_cast<LRESULT>(TitleLength(w)) : 0;
    }
    case WM_GETTEXT: {
      WindowPtr w = Find(hwnd);
      auto* buf = reinterpret_cast<LPWSTR>(lParam);
      // A zero size must be turned away here because CopyTitle needs room for the terminator.
      if (!w || !buf || wParam == 0) return 0;
      return static_cast<LRESULT>(CopyTitle(w, buf, wParam));
    }
    // After SetWindowPos, WM_SIZE and WM_MOVE come from here. A procedure that handles this
    // message without passing it on gets neither of them.
    case WM_WINDOWPOSCHANGED: {
      auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
      WindowPtr w = Find(hwnd);
      if (!w || !pos) return 0;
      if (!(pos->flags & SWP_NOSIZE)) {
        UINT type = w->minimized ? SIZE_MINIMIZED : w->maximized ? SIZE_MAXIMIZED : SIZE_RESTORED;
        SendMessageW(hwnd, WM_SIZE, type, MAKELPARAM(pos->cx, pos->cy));
      }
      if (!(pos->flags & SWP_NOMOVE)) SendMessageW(hwnd, WM_MOVE, 0, MAKELPARAM(pos->x, pos->y));
      return 0;
    }
    case WM_SYSKEYDOWN:
      // Alt+F4 closes the top-level window, as its system menu's Close does.
      if (wParam == VK_F4 && (lParam & (1 << 29)))
        if (HWND root = GetAncestor(hwnd, GA_ROOT)) SendMessageW(root, WM_SYSCOMMAND, SC_CLOSE, 0);
      return 0;
    case WM_SYSCOMMAND:
      // The low four bits are not part of the command, so 0xF063 is handled as SC_CLOSE, 0xF060.
      switch (wParam & 0xFFF0) {
        case SC_CLOSE:
          SendMessageW(hwnd, WM_CLOSE, 0, 0);
          return 0;
        case SC_MINIMIZE:
          ShowWindow(hwnd, SW_MINIMIZE);
          return 0;
        case SC_MAXIMIZE:
          ShowWindow(hwnd, SW_MAXIMIZE);
          return 0;
        case SC_RESTORE:
          ShowWindow(hwnd, SW_RESTORE);
          return 0;
      }
      return 0;
    default:
      return 0;
  }
}

LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!proc) return 0;
  return proc(hwnd, msg, wParam, lParam);
}

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
  WindowPtr w = Require(hwnd);
  if (!w) return 0;
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  switch (index) {
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE:
      return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_HWNDPARENT:
      // One index covers two relations: the parent for a child window, the owner for any other.
      return reinterpret_cast<LONG_PTR>(IsChild(w) ? w->parent : w->owner);
    case GWL_STYLE:
      return static_cast<LONG_PTR>(w->style);
    case GWL_EXSTYLE:
      return static_cast<LONG_PTR>(w->exStyle);
    case GWLP_USERDATA:
      return w->userData;
    case GWLP_ID:
      return w->id;
  }
  // The index is a byte offset that must fall on a slot boundary. With 16 extra bytes and 8-byte
  // slots, 0 and 8 are valid, 4 is misaligned and 16 is past the end.
  if (index >= 0 && static_cast<size_t>(index) / sizeof(LONG_PTR) < w->extra.size() && index % sizeof(LONG_PTR) == 0)
    return w->extra[index / sizeof(LONG_PTR)];
  SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  WindowPtr w = Require(hwnd);
  if (!w) return 0;
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  LONG_PTR old = 0;
  // Zero can be a genuine old value. Clearing the error first lets the caller tell that from a
  // failure, which sets an error code.
  SetLastError(0);
  switch (index) {
    case GWLP_WNDPROC:
      old = reinterpret_cast<LONG_PTR>(w->proc);
      w->proc = reinterpret_cast<WNDPROC>(value);
      return old;
    case GWL_STYLE:
      old = static_cast<LONG_PTR>(w->style);
      w->style = static_cast<DWORD>(value);
      return old;
    case GWL_EXSTYLE:
      old = static_cast<LONG_PTR>(w->exStyle);
      w->exStyle = static_cast<DWORD>(value);
      return old;
    case GWLP_USERDATA:
      old = w->userData;
      w->userData = value;
      return old;
    case GWLP_ID:
      old = w->id;
      w->id = value;
      return old;
    case GWLP_HWNDPARENT:
      old = reinterpret_cast<LONG_PTR>(w->owner);
      w->owner = reinterpret_cast<HWND>(value);
      return old;
  }
  if (index >= 0 && static_cast<size_t>(index) / sizeof(LONG_PTR) < w->extra.size() && index % sizeof(LONG_PTR) == 0) {
    old = w->extra[index / sizeof(LONG_PTR)];
    w->extra[index / sizeof(LONG_PTR)] = value;
    return old;
  }
  SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

// The 32-bit forms share the pointer-sized code and cut the result to its low 32 bits.
LONG GetWindowLongW(HWND hwnd, int index) { return static_cast<LONG>(GetWindowLongPtrW(hwnd, index)); }
LONG SetWindowLongW(HWND hwnd, int index, LONG value) {
  return static_cast<LONG>(SetWindowLongPtrW(hwnd, index, value));
}

// The result tells whether the window was visible before the call, not whether the call worked.
BOOL ShowWindow(HWND hwnd, int cmd) {
  WindowPtr w = Require(hwnd);
  if (!w) return FALSE;
  bool wasVisible = w->style & WS_VISIBLE;
  bool show = cmd != SW_HIDE;
  // Sent before the state changes, so the handler still sees the old visibility, and only when
  // visibility is about to change.
  if (show != wasVisible) SendMessageW(hwnd, WM_SHOWWINDOW, show, 0);
  // 0xFFFF means that no WM_SIZE is due; the cases below replace it when the size state changes.
  UINT sizeType = 0xFFFF;
  {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    if (show)
      w->style |= WS_VISIBLE;
    else
      w->style &= ~WS_VISIBLE;
    if (show && !wasVisible) w->invalid = true;
    switch (cmd) {
      case SW_MINIMIZE:
      case SW_SHOWMINIMIZED:
      case SW_SHOWMINNOACTIVE:
        if (!w->minimized) sizeType = SIZE_MINIMIZED;
        w->minimized = true;
        w->style |= WS_MINIMIZE;
        break;
      case SW_MAXIMIZE:
        // The rectangle is saved only on entering the maximized state. A repeated maximize would
        // otherwise overwrite it with the work area and lose the size to restore.
        if (!w->maximized) {
          w->restore = w->rect;
          w->rect = WorkAreaOfPrimary();
          sizeType = SIZE_MAXIMIZED;
        }
        w->maximized = true;
        w->minimized = false;
        w->style = (w->style | WS_MAXIMIZE) & ~WS_MINIMIZE;
        break;
      case SW_RESTORE:
      case SW_SHOWNORMAL:
        // Tested before the flags are cleared, so showing a window that is already normal sends no
        // WM_SIZE.
        if (w->minimized || w->maximized) sizeType = SIZE_RESTORED;
        if (w->maximized) w->rect = w->restore;
        w->minimized = w->maximized = false;
        w->style &= ~(WS_MINIMIZE | WS_MAXIMIZE);
        break;
    }
    // The commands that show a window without activating it leave its place in the z order alone,
    // as does showing a child.
    if (show && cmd != SW_SHOWNA && cmd != SW_SHOWNOACTIVATE && cmd != SW_SHOWMINNOACTIVE && !IsChild(w))
      w->z = ++g_counter;
    if (sizeType != 0xFFFF) w->invalid = true;
  }
  if (sizeType != 0xFFFF) {
    RECT r = w->rect;
    // A minimized window reports zero size, although its rectangle keeps the old values.
    SendMessageW(hwnd, WM_SIZE, sizeType, sizeType == SIZE_MINIMIZED ? 0 : MAKELPARAM(r.right - r.left, r.bottom - r.top));
  }
  ViewStateChanged(hwnd);
  return wasVisible;
}

// As on Windows, a shown window with something to paint is painted at once (its procedure gets
// WM_PAINT), not when its thread next looks at its queue; one with nothing to paint gets nothing.
// There is no BeginPaint here, so the delivery itself validates the window.
BOOL UpdateWindow(HWND hwnd) {
  WindowPtr w = Find(hwnd);
  if (!w) return FALSE;
  // A hidden window keeps its invalid mark, so it can still be painted once it is shown.
  if (!IsWindowVisible(hwnd)) return TRUE;
  {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    if (!w->invalid) return TRUE;
    // Cleared before WM_PAINT is sent, so an invalidation made by the handler itself is kept for
    // the next paint.
    w->invalid = false;
  }
  SendMessageW(hwnd, WM_PAINT, 0, 0);
  return TRUE;
}

// The update region is kept whole: any rectangle invalidates the window. NULL: every window.
BOOL InvalidateRect(HWND hwnd, const RECT*, BOOL) {
  if (!hwnd) {
    for (const WindowPtr& w : AllWindows()) Invalidate(w->hwnd);
    return TRUE;
  }
  if (!IsWindow(hwnd)) return FALSE;
  Invalidate(hwnd);
  return TRUE;
}

// A child counts as visible only if its ancestors up to the top-level window are visible too. A
// missing parent or more than 64 levels gives FALSE.
BOOL IsWindowVisible(HWND hwnd) {
  WindowPtr w = Find(hwnd);
  for (int depth = 0; w && depth < 64; ++depth) {
    if (!(w->style & WS_VISIBLE)) return FALSE;
    if (!IsChild(w)) return TRUE;
    w = Find(w->parent);
  }
  return FALSE;
}

BOOL IsIconic(HWND hwnd) {
  WindowPtr w = Find(hwnd);
  return w && w->minimized;
}

BOOL IsZoomed(HWND hwnd) {
  WindowPtr w = Find(hwnd);
  return w && w->maximized;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
  WindowPtr w = Require(hwnd);
  if (!w) return FALSE;
  bool wasDisabled = w->style & WS_DISABLED;
  // Nothing changes if the window is already in the requested state, so no WM_ENABLE is sent. The
  // result is the earlier disabled state, not success.
  if (wasDisabled == !enable) return wasDisabled;
  {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    if (enable)
      w->style &= ~WS_DISABLED;
    else
      w->style |= WS_DISABLED;
  }
  SendMessageW(hwnd, WM_ENABLE, enable ? TRUE : FALSE, 0);
  return wasDisabled;
}

BOOL IsWindowEnabled(HWND hwnd) {
  WindowPtr w = Find(hwnd);
  return w && !(w->style & WS_DISABLED);
}

BOOL SetWindowTextW(HWND hwnd, LPCWSTR text) {
  if (!Require(hwnd)) return FALSE;
  // Goes through the window procedure, which may refuse the text; its answer becomes the result.
  BOOL set = SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : L"")) ? TRUE : FALSE;
  ViewStateChanged(hwnd);
  return set;
}

int GetWindowTextW(HWND hwnd, LPWSTR text, int maxCount) {
  WindowPtr w = Require(hwnd);
  if (!w || !text || maxCount <= 0) return 0;
  // Reads the stored title directly without sending WM_GETTEXT, so a procedure's own answer to
  // that message does not show here.
  return static_cast<int>(CopyTitle(w, text, static_cast<size_t>(maxCount)));
}

int GetWindowTextLengthW(HWND hwnd) {
  WindowPtr w = Require(hwnd);
  return w ? static_cast<int>(TitleLength(w)) : 0;
}

BOOL GetWindowRect(HWND hwnd, LPRECT rect) {
  WindowPtr w = Require(hwnd);
  if (!w || !rect) return FALSE;
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  *rect = ScreenRect(w);
  return TRUE;
}

BOOL GetClientRect(HWND hwnd, LPRECT rect) {
  WindowPtr w = Require(hwnd);
  if (!w || !rect) return FALSE;
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  *rect = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
  return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL) {
  // Changes position and size only; the flags keep the z order and skip activation.
  return SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
  WindowPtr w = Require(hwnd);
  if (!w) return FALSE;
  WINDOWPOS pos{};
  {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    pos.hwnd = hwnd;
    pos.hwndInsertAfter = insertAfter;
    // Where a flag says to ignore an argument, the current value is filled in, so handlers see the
    // real geometry.
    pos.x = (flags & SWP_NOMOVE) ? w->rect.left : x;
    pos.y = (flags & SWP_NOMOVE) ? w->rect.top : y;
    pos.cx = (flags & SWP_NOSIZE) ? w->rect.right - w->rect.left : std::max(cx, 0);
    pos.cy = (flags & SWP_NOSIZE) ? w->rect.bottom - w->rect.top : std::max(cy, 0);
    pos.flags = flags;
  }
  // Sent before anything is stored: the handler can edit pos, and the edited values are the ones
  // applied.
  SendMessageW(hwnd, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
  // That handler may also have destroyed the window.
  if (!Find(hwnd)) return FALSE;
  {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    RECT r{pos.x, pos.y, pos.x + pos.cx, pos.y + pos.cy};
    // Unchanged parts are flagged so that the default handler sends no message for them. Resizing
    // a window from 100 by 50 to 200 by 50 at the same origin yields WM_SIZE but no WM_MOVE.
    if (r.left == w->rect.left && r.top == w->rect.top) pos.flags |= SWP_NOMOVE;
    if (r.right - r.left == w->rect.right - w->rect.left && r.bottom - r.top == w->rect.bottom - w->rect.top)
      pos.flags |= SWP_NOSIZE;
    w->rect = r;
    // Children have no z order here, since ChildrenOf sorts them by creation.
    if (!(flags & SWP_NOZORDER) && !IsChild(w)) {
      if (insertAfter == HWND_TOPMOST)
        w->exStyle |= WS_EX_TOPMOST;
      else if (insertAfter == HWND_NOTOPMOST)
        w->exStyle &= ~WS_EX_TOPMOST;
      if (insertAfter == HWND_BOTTOM)
        w->z = 0;
      else
        w->z = ++g_counter;
    }
    // Has to come before the style update below, because it tests whether the window was hidden
    // until now.
    if ((flags & SWP_SHOWWINDOW) && !(w->style & WS_VISIBLE)) w->invalid = true;
    if (!(pos.flags & SWP_NOSIZE) || (flags & SWP_FRAMECHANGED)) w->invalid = true;
    if (flags & SWP_SHOWWINDOW) w->style |= WS_VISIBLE;
    if (flags & SWP_HIDEWINDOW) w->style &= ~WS_VISIBLE;
  }
  SendMessageW(hwnd, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
  ViewStateChanged(hwnd);
  return TRUE;
}

BOOL ScreenToClient(HWND hwnd, LPPOINT pt) {
  WindowPtr w = Require(hwnd);
  if (!w || !pt) return FALSE;
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  // The client area starts at the window's own corner, so one screen origin serves this conversion
  // and its inverse below.
  RECT r = ScreenRect(w);
  pt->x -= r.left;
  pt->y -= r.top;
  return TRUE;
}

BOOL ClientToScreen(HWND hwnd, LPPOINT pt) {
  WindowPtr w = Require(hwnd);
  if (!w || !pt) return FALSE;
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  RECT r = ScreenRect(w);
  pt->x += r.left;
  pt->y += r.top;
  return TRUE;
}

HWND GetWindow(HWND hwnd, UINT cmd) {
  WindowPtr w = Require(hwnd);
  if (!w) return nullptr;
  if (cmd == GW_OWNER) return IsChild(w) ? nullptr : w->owner;
  if (cmd == GW_CHILD) {
    auto kids = ChildrenOf(hwnd);
    return kids.empty() ? nullptr : kids.front()->hwnd;
  }
  // Top-level siblings run from front to back, so next means further behind; child siblings run in
  // creation order.
  std::vector<WindowPtr> siblings = IsChild(w) ? ChildrenOf(w->parent) : TopLevelWindows();
  auto it = std::find(siblings.begin(), siblings.end(), w);
  switch (cmd) {
    case GW_HWNDFIRST:
      return siblings.front()->hwnd;
    case GW_HWNDLAST:
      return siblings.back()->hwnd;
    case GW_HWNDNEXT:
      return it != siblings.end() && it + 1 != siblings.end() ? (*(it + 1))->hwnd : nullptr;
    case GW_HWNDPREV:
      return it != siblings.begin() && it != siblings.end() ? (*(it - 1))->hwnd : nullptr;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

HWND GetParent(HWND hwnd) {
  WindowPtr w = Require(hwnd);
  if (!w) return nullptr;
  return IsChild(w) ? w->parent : w->owner;
}

// Only the link changes, not WS_CHILD. A child given a null parent therefore no longer passes
// IsChild and is listed among the top-level windows.
HWND SetParent(HWND child, HWND newParent) {
  WindowPtr w = Require(child);
  if (!w) return nullptr;
  if (newParent && !Require(newParent)) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  // A window without a parent reports the desktop, so null is left to mean failure.
  HWND old = w->parent ? w->parent : GetDesktopWindow();
  w->parent = newParent;
  return old;
}

HWND GetAncestor(HWND hwnd, UINT flags) {
  WindowPtr w = Require(hwnd);
  if (!w) return nullptr;
  if (flags == GA_PARENT) return IsChild(w) ? w->parent : GetDesktopWindow();
  while (IsChild(w)) {
    WindowPtr p = Find(w->parent);
    if (!p) break;
    w = p;
  }
  // The parent chain has been climbed by now; this mode goes on through the owners, for instance
  // from a dialog to its main window.
  if (flags == GA_ROOTOWNER)
    while (w->owner) {
      WindowPtr o = Find(w->owner);
      if (!o) break;
      w = o;
    }
  return w->hwnd;
}

// A fixed value below the first handle given to windows, so the two cannot collide. It has no
// table entry, so IsWindow returns FALSE for it.
HWND GetDesktopWindow() { return reinterpret_cast<HWND>(static_cast<uintptr_t>(0x10010)); }

BOOL SetForegroundWindow(HWND hwnd) {
  WindowPtr w = Require(hwnd);
  if (!w) return FALSE;
  // A child cannot be in the foreground itself; its top-level window is recorded and raised
  // instead.
  HWND root = GetAncestor(hwnd, GA_ROOT);
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  g_foreground = root;
  if (WindowPtr r = Find(root)) r->z = ++g_counter;
  return TRUE;
}

HWND GetForegroundWindow() {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  // Checked on reading, so a destroyed window is reported as none.
  return Find(g_foreground) ? g_foreground : nullptr;
}

HWND GetActiveWindow() { return Find(t_active) ? t_active : nullptr; }
HWND SetActiveWindow(HWND hwnd) {
  HWND old = GetActiveWindow();
  if (Require(hwnd)) t_active = hwnd;
  return old;
}
HWND SetFocus(HWND hwnd) {
  HWND old = GetFocus();
  // Null clears the focus, while a handle that does not resolve leaves it as it was and sets the
  // error.
  if (!hwnd || Require(hwnd)) t_focus = hwnd;
  return old;
}
HWND GetFocus() { return Find(t_focus) ? t_focus : nullptr; }

BOOL BringWindowToTop(HWND hwnd) {
  // The zeros are ignored because of the flags. Leaving out SWP_NOZORDER is what raises the
  // window.
  return SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

namespace {

// The shell's taskbar, so that pages can place themselves next to it.
void EnsureTaskbarWindow() {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  // Searching and adding happen under one lock, so two threads cannot both create the window.
  for (auto& [h, w] : Table())
    if (w->className == L"Shell_TrayWnd") return;
  HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  GetMonitorInfoW(primary, &mi);
  // The bar is the strip by which the work area falls short of the monitor. With a monitor bottom
  // of 1080 and a work bottom of 1040, it covers 1040 to 1080. If the two match, it gets zero
  // height at the bottom edge.
  RECT m = mi.rcMonitor, k = mi.rcWork, bar = m;
  if (k.bottom < m.bottom)
    bar.top = k.bottom;
  else if (k.top > m.top)
    bar.bottom = k.top;
  else if (k.left > m.left)
    bar.right = k.left;
  else if (k.right < m.right)
    bar.left = k.right;
  else
    bar.top = bar.bottom;
  // Entered in the table directly, without a registered class or any creation message.
  auto w = std::make_shared<Window>();
  w->className = L"Shell_TrayWnd";
  w->style = WS_POPUP | WS_VISIBLE;
  w->exStyle = WS_EX_TOPMOST | WS_EX_TOOLWINDOW;
  w->rect = bar;
  w->created = ++g_counter;
  w->hwnd = reinterpret_cast<HWND>(g_nextHandle);
  g_nextHandle += 4;
  Table()[w->hwnd] = w;
}

bool NameMatches(const WindowPtr& w, LPCWSTR className, LPCWSTR windowName) {
  if (className) {
    std::wstring key = ClassKey(className);
    // An atom that belongs to no class rejects the window. Class names are compared without regard
    // to case, but the title below must match exactly.
    if (key.empty() ? IS_INTRESOURCE(className) : FoldCase(w->className) != key) return false;
  }
  if (windowName && w->title != windowName) return false;
  return true;
}

}  // namespace

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
  // The taskbar window is made on the first search for it by class name; a search by title alone
  // does not create it.
  if (className && !IS_INTRESOURCE(className) && FoldCase(std::wstring(className)) == FoldCase(L"Shell_TrayWnd"))
    EnsureTaskbarWindow();
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  // The list runs from front to back, so the frontmost match wins. Windows being torn down are
  // passed over.
  for (auto& w : TopLevelWindows())
    if (!w->destroying && NameMatches(w, className, windowName)) return w->hwnd;
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

HWND FindWindowExW(HWND parent, HWND childAfter, LPCWSTR className, LPCWSTR windowName) {
  std::vector<WindowPtr> list = parent && parent != GetDesktopWindow() ? ChildrenOf(parent) : TopLevelWindows();
  // With a childAfter given, entries are skipped up to and including it. If it is not in the list,
  // nothing is found.
  bool passed = childAfter == nullptr;
  for (auto& w : list) {
    if (!passed) {
      passed = w->hwnd == childAfter;
      continue;
    }
    if (NameMatches(w, className, windowName)) return w->hwnd;
  }
  return nullptr;
}

BOOL EnumWindows(WNDENUMPROC proc, LPARAM lParam) {
  if (!proc) return FALSE;
  // The list is a snapshot and the callback may destroy windows in it, so each handle is checked
  // before it is passed on.
  for (auto& w : TopLevelWindows())
    if (Find(w->hwnd) && !proc(w->hwnd, lParam)) return FALSE;
  return TRUE;
}

BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lParam) {
  if (!proc) return FALSE;
  // Visits a child, then its descendants, then its next sibling. A callback that returns zero ends
  // the walk at every level.
  std::function<bool(HWND)> walk = [&](HWND p) {
    for (auto& c : ChildrenOf(p)) {
      if (!proc(c->hwnd, lParam)) return false;
      if (!walk(c->hwnd)) return false;
    }
    return true;
  };
  return walk(parent) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
  WindowPtr w = Require(hwnd);
  if (!w) return 0;
  // Every window in the table belongs to this process, so its id is the answer for all of them.
  if (processId) *processId = GetCurrentProcessId();
  return w->thread;
}

BOOL GetCursorPos(LPPOINT pt) {
  if (!pt) return FALSE;
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  *pt = g_cursor;
  return TRUE;
}

BOOL SetCursorPos(int x, int y) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  g_cursor = POINT{x, y};
  return TRUE;
}

HICON LoadIconW(HINSTANCE, LPCWSTR name) {
  static std::atomic<uintptr_t> next{0x50000};
  if (!name) return nullptr;
  // The same resource id gives the same handle: 0x7F00 gives 0x47F00. Ids end at 0xFFFF, which
  // keeps these handles below 0x50000, where the handles for named icons begin.
  if (IS_INTRESOURCE(name)) return reinterpret_cast<HICON>(0x40000 + reinterpret_cast<uintptr_t>(name));
  // Each call with a text name gets a new handle, even for a name used before.
  return reinterpret_cast<HICON>(next.fetch_add(4));
}

// Cursors share the icon numbering, so a cursor and an icon with the same resource id get equal
// handle values.
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) { return LoadIconW(instance, name); }
// Handles are plain numbers with nothing behind them to release, so only null fails.
BOOL DestroyIcon(HICON icon) { return icon != nullptr; }
