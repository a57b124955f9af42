// Windows, procedures and message queues: orders of messages, cross-thread sends, modal
// loops, quit, timers, the taskbar's restart, monitors.
#include "fresh_machine.h"

#include "winsim/errors.h"
#include "winsim/notifyicon.h"
#include "winsim/process.h"
#include "winsim/ui_automation.h"
#include "winsim/winuser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Every message a window of the class "Recorder" receives, in order, by window.
struct Log {
  // Guards messages, because windows on other threads log here too. It is not recursive and is not
  // held while the hook runs.
  std::mutex m;
  std::vector<std::pair<HWND, UINT>> messages;
  // Called after the message is logged. Its result counts only if it sets *handled to true;
  // otherwise the result is dropped and DefWindowProcW answers.
  std::function<LRESULT(HWND, UINT, WPARAM, LPARAM, bool*)> hook;
  // Returns the logged messages in order of arrival. A null hwnd matches every window and an empty
  // list lets every message through. It takes the lock itself, so callers must not hold it.
  std::vector<UINT> Of(HWND hwnd, const std::vector<UINT>& only = {}) {
    std::lock_guard<std::mutex> lock(m);
    std::vector<UINT> out;
    for (auto& [h, msg] : messages)
      if ((!hwnd || h == hwnd) && (only.empty() || std::find(only.begin(), only.end(), msg) != only.end()))
        out.push_back(msg);
    return out;
  }
};
// Points at the running fixture's log_, from SetUp to the end of TearDown. While it is null,
// RecorderProc passes messages straight to DefWindowProcW.
Log* g_log = nullptr;

LRESULT CALLBACK RecorderProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (g_log) {
    {
      // The lock ends with this block, before the hook is called: a hook may send messages, which
      // come back to this procedure and lock again on the same thread.
      std::lock_guard<std::mutex> lock(g_log->m);
      g_log->messages.emplace_back(hwnd, msg);
    }
    if (g_log->hook) {
      bool handled = false;
      LRESULT r = g_log->hook(hwnd, msg, wParam, lParam, &handled);
      if (handled) return r;
    }
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Gives each test a fresh machine, an empty log and the "Recorder" class. Windows made through
// Make are destroyed in TearDown while the log still exists, since their last messages are written
// to it.
class UserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log = &log_;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = RecorderProc;
    wc.lpszClassName = L"Recorder";
    WNDCLASSEXW existing{};
    // The class may still be registered from an earlier test in the process, and registering the
    // same name twice fails.
    if (!GetClassInfoExW(nullptr, L"Recorder", &existing)) {
      ASSERT_NE(RegisterClassExW(&wc), 0);
    }
  }
  void TearDown() override {
    // A test's hook may refer to its locals, which are gone by now.
    log_.hook = nullptr;
    // Destroying a window takes its children and owned windows along, so later handles in the list
    // may already be dead. A refused creation leaves a null here, which IsWindow also filters out.
    for (HWND h : created_)
      if (IsWindow(h)) DestroyWindow(h);
    MSG m;
    // Empties the thread's queue, so that messages a test left behind do not reach the next test
    // on the same thread.
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
    g_log = nullptr;
  }
  // Creates a 300 by 200 window at (10, 20) and remembers it for TearDown. With WS_CHILD the
  // parent argument is the real parent; with WS_POPUP it becomes the owner.
  HWND Make(DWORD style = WS_POPUP, HWND parent = nullptr, LPCWSTR title = L"w") {
    HWND h = CreateWindowExW(0, L"Recorder", title, style, 10, 20, 300, 200, parent, nullptr, nullptr, nullptr);
    created_.push_back(h);
    return h;
  }
  winsim::testing::FreshMachine machine_;
  Log log_;
  std::vector<HWND> created_;
};

TEST_F(UserTest, CreationAndDestructionSendTheirMessagesInWindowsOrder) {
  HWND parent = Make(WS_POPUP | WS_THICKFRAME);
  HWND child = Make(WS_CHILD | WS_VISIBLE, parent);
  ASSERT_TRUE(parent && child);
  // Of drops the messages that are not listed, so only the relative order of these six is fixed;
  // others may arrive in between.
  EXPECT_EQ(log_.Of(parent, {WM_GETMINMAXINFO, WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE, WM_MOVE}),
            (std::vector<UINT>{WM_GETMINMAXINFO, WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE, WM_MOVE}));
  EXPECT_EQ(log_.Of(child, {WM_NCCREATE, WM_CREATE, WM_SIZE, WM_MOVE, WM_SHOWWINDOW}),
            (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_SIZE, WM_MOVE, WM_SHOWWINDOW}));
  // The one notification comes from the child's creation.
  EXPECT_EQ(log_.Of(parent, {WM_PARENTNOTIFY}).size(), 1u);
  EXPECT_EQ(GetParent(child), parent);
  RECT r{};
  GetWindowRect(child, &r);
  EXPECT_EQ(r.left, 20);  // child coordinates are relative to the parent at (10, 20)
  // The parent's top of 20 plus the child's 20; the left edge above is 10 plus 10.
  EXPECT_EQ(r.top, 40);

  log_.messages.clear();
  ASSERT_TRUE(DestroyWindow(parent));
  // WM_DESTROY travels from the parent down, while the child is still there, and WM_NCDESTROY from
  // the child up, so the parent's pair encloses the child's.
  std::vector<std::pair<HWND, UINT>> expected = {
      {parent, WM_DESTROY}, {child, WM_DESTROY}, {child, WM_NCDESTROY}, {parent, WM_NCDESTROY}};
  std::vector<std::pair<HWND, UINT>> got;
  for (auto& e : log_.messages)
    if (e.second == WM_DESTROY || e.second == WM_NCDESTROY) got.push_back(e);
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(IsWindow(parent));
  EXPECT_FALSE(IsWindow(child));
}

TEST_F(UserTest, RefusedCreationGivesNoWindow) {
  // Only WM_CREATE is marked as handled, so the -1 counts for that message alone, where it refuses
  // the window. For the others DefWindowProcW answers.
  log_.hook = [](HWND, UINT msg, WPARAM, LPARAM, bool* handled) -> LRESULT {
    *handled = msg == WM_CREATE;
    return -1;
  };
  EXPECT_EQ(Make(), nullptr);
  // The window already existed when it refused WM_CREATE, so it still gets both destruction
  // messages. Its handle was never returned, hence the null that matches any window.
  EXPECT_EQ(log_.Of(nullptr, {WM_DESTROY, WM_NCDESTROY}), (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
  EXPECT_EQ(CreateWindowExW(0, L"NoSuchClass", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
}

TEST_F(UserTest, DestroyingAChildNotifiesItsParent) {
  HWND parent = Make();
  HWND child = Make(WS_CHILD, parent);
  std::vector<WPARAM> notes;
  // Set only after both windows exist, so the notification of the child's creation is not in
  // notes.
  log_.hook = [&](HWND h, UINT msg, WPARAM w, LPARAM l, bool*) -> LRESULT {
    if (h == parent && msg == WM_PARENTNOTIFY) {
      notes.push_back(w);
      EXPECT_EQ(reinterpret_cast<HWND>(l), child);
      EXPECT_TRUE(IsWindow(child));  // before the child is gone
    }
    return 0;
  };
  DestroyWindow(child);
  // The low word of wParam holds the event and the high word the child's identifier, which is 0
  // here, so the whole value equals WM_DESTROY.
  EXPECT_EQ(notes, (std::vector<WPARAM>{WM_DESTROY}));
}

LRESULT CALLBACK Subclass(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// A window procedure gets no context of its own, so the replaced procedure is kept in a global. It
// must be set before Subclass receives a message that it passes on.
WNDPROC g_previous = nullptr;
LRESULT CALLBACK Subclass(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_USER + 1) return 42;
  return CallWindowProcW(g_previous, hwnd, msg, wParam, lParam);
}

TEST_F(UserTest, SubclassingReplacesTheProcedureAndChainsToThePreviousOne) {
  HWND h = Make();
  SetWindowLongPtrW(h, GWLP_USERDATA, 1234);
  g_previous = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Subclass)));
  EXPECT_EQ(g_previous, &RecorderProc);
  EXPECT_EQ(SendMessageW(h, WM_USER + 1, 0, 0), 42);
  log_.messages.clear();
  SendMessageW(h, WM_USER + 2, 0, 0);
  // The message passed through Subclass and was logged once by RecorderProc, which shows that the
  // chain is intact.
  EXPECT_EQ(log_.Of(h), (std::vector<UINT>{WM_USER + 2}));
  EXPECT_EQ(GetWindowLongPtrW(h, GWLP_USERDATA), 1234);
  SetWindowTextW(h, L"Tarn");
  wchar_t buf[16];
  // The returned length leaves out the terminator: 4 for "Tarn".
  EXPECT_EQ(GetWindowTextW(h, buf, 16), 4);
  EXPECT_STREQ(buf, L"Tarn");
}

// A window created and pumped on a thread of its own.
class GuiThread {
 public:
  // Returns only once the window exists, so hwnd() and tid() are valid from then on. The hook goes
  // into the shared log: it replaces the test's own hook and sees the messages of Recorder windows
  // on either thread.
  explicit GuiThread(std::function<LRESULT(HWND, UINT, WPARAM, LPARAM, bool*)> hook) {
    // Started in the body and not in the initializer list: thread_ is declared before the mutex,
    // the condition variable and the handle, which the lambda uses.
    thread_ = std::thread([this, hook] {
      {
        std::lock_guard<std::mutex> lock(m_);
        g_log->hook = hook;
        hwnd_ = CreateWindowExW(0, L"Recorder", L"gui", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        tid_ = GetCurrentThreadId();
      }
      cv_.notify_all();
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      // When the loop ends on WM_QUIT, its wParam holds the exit code.
      exitCode_ = static_cast<int>(msg.wParam);
      // Must happen on this thread, since a window can be destroyed only by the thread that
      // created it.
      DestroyWindow(hwnd_);
    });
    std::unique_lock<std::mutex> lock(m_);
    // The predicate covers the case where the window was ready, and the notification sent, before
    // this wait began.
    cv_.wait(lock, [&] { return hwnd_ != nullptr; });
  }
  ~GuiThread() { Quit(); }
  // Ends the loop and waits for the thread. A second call, such as the destructor's after an
  // explicit one, finds nothing to join and returns.
  void Quit() {
    if (!thread_.joinable()) return;
    PostThreadMessageW(tid_, WM_QUIT, 0, 0);
    PostMessageW(hwnd_, WM_USER + 99, 0, 0);
    thread_.join();
  }
  // Keeps its value after Quit, when the window is gone, so it can still be used to search the
  // log.
  HWND hwnd() const { return hwnd_; }
  DWORD tid() const { return tid_; }
  // Stays at -1 until the loop has ended; read it after Quit, whose join makes the value visible.
  int exitCode() const { return exitCode_; }
  std::thread thread_;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  HWND hwnd_ = nullptr;
  DWORD tid_ = 0;
  int exitCode_ = -1;
};

TEST_F(UserTest, SendingAcrossThreadsRunsOnTheOwnerAndWaitsForIt) {
  HWND mine = Make();
  std::atomic<DWORD> ranOn{0};
  // One hook serves both windows: message 5 runs on the new thread, and the 6 it sends runs back
  // on the test's thread. gui is declared after mine and ranOn, so its thread is joined before the
  // captured locals go.
  GuiThread gui([&](HWND, UINT msg, WPARAM, LPARAM, bool* handled) -> LRESULT {
    if (msg == WM_USER + 5) {
      ranOn = GetCurrentThreadId();
      // Sending back to the waiting thread must not deadlock: the sender runs it while it waits.
      LRESULT back = SendMessageW(mine, WM_USER + 6, 0, 0);
      *handled = true;
      return back + 1;
    }
    if (msg == WM_USER + 6) {
      *handled = true;
      return 10;
    }
    return 0;
  });
  // The inner send gives 10 and the outer handler adds 1, so 11 proves that both sends waited for
  // their results.
  EXPECT_EQ(SendMessageW(gui.hwnd(), WM_USER + 5, 0, 0), 11);
  EXPECT_EQ(ranOn.load(), gui.tid());
  EXPECT_NE(ranOn.load(), GetCurrentThreadId());
  EXPECT_EQ(GetWindowThreadProcessId(gui.hwnd(), nullptr), gui.tid());
  // Another thread may not destroy the window.
  EXPECT_FALSE(DestroyWindow(gui.hwnd()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(UserTest, QuitEndsTheLoopWithItsCodeAfterThePostedMessages) {
  HWND h = Make();
  PostMessageW(h, WM_USER + 1, 0, 0);
  // The quit is held back until no posted messages are left, so WM_USER + 2 is still retrieved
  // first although it is posted later.
  PostQuitMessage(7);
  PostMessageW(h, WM_USER + 2, 0, 0);
  std::vector<UINT> seen;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) seen.push_back(msg.message);
  EXPECT_EQ(seen, (std::vector<UINT>{WM_USER + 1, WM_USER + 2}));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // retrieved once only
  EXPECT_FALSE(PostThreadMessageW(0x7FFFFFF0, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
}

TEST_F(UserTest, RegisteredMessagesAreSharedByName) {
  UINT a = RegisterWindowMessageW(L"Common::Invoker<class X>::Invokerasync");
  // 0xC000 is the start of the range for registered messages, above WM_USER and WM_APP.
  EXPECT_GE(a, 0xC000u);
  // Names are compared without regard to case, so this spelling gets the same number.
  EXPECT_EQ(RegisterWindowMessageW(L"common::invoker<class x>::INVOKERASYNC"), a);
  EXPECT_NE(RegisterWindowMessageW(L"TaskbarCreated"), a);
}

TEST_F(UserTest, TimersDeliverUntilKilled) {
  HWND h = Make();
  ASSERT_EQ(SetTimer(h, 5, 10, nullptr), 5u);
  int ticks = 0;
  MSG msg;
  // GetMessageW blocks until something arrives, so the loop waits for two ticks of 10 ms and needs
  // no sleep.
  while (ticks < 2 && GetMessageW(&msg, nullptr, 0, 0)) {
    if (msg.message == WM_TIMER && msg.hwnd == h && msg.wParam == 5) ++ticks;
    DispatchMessageW(&msg);
  }
  EXPECT_EQ(ticks, 2);
  EXPECT_TRUE(KillTimer(h, 5));
  // The timer is already gone, so killing it again reports failure.
  EXPECT_FALSE(KillTimer(h, 5));
}

INT_PTR CALLBACK TestDialogProc(HWND dlg, UINT msg, WPARAM, LPARAM lParam);
// The state that the test, its hook and the dialog procedure share. The test passes its address as
// the dialog's parameter, and WM_INITDIALOG fills in the dialog handle that the hook needs for
// EndDialog.
struct DialogScript {
  HWND worker = nullptr;
  int postedRan = 0;
  // Chooses how the third run of the posted work ends the dialog: false calls EndDialog with 77,
  // true posts a quit with code 3.
  bool quitInside = false;
  HWND dialog = nullptr;
};
DialogScript* g_script = nullptr;

INT_PTR CALLBACK TestDialogProc(HWND dlg, UINT msg, WPARAM, LPARAM lParam) {
  if (msg == WM_INITDIALOG) {
    g_script = reinterpret_cast<DialogScript*>(lParam);
    g_script->dialog = dlg;
    // Work posted to another window of the thread must run while the dialog is up.
    PostMessageW(g_script->worker, WM_USER + 20, 0, 0);
    return TRUE;
  }
  return FALSE;
}

TEST_F(UserTest, ModalDialogLoopKeepsRunningPostedWorkUntilEndDialog) {
  DialogScript script;
  HWND owner = Make(WS_POPUP | WS_VISIBLE);
  script.worker = Make();
  bool ownerDisabledMeanwhile = false;
  // Each run posts the next one, so the dialog's own loop has to keep dispatching: runs 1 and 2
  // post again and run 3 ends the dialog.
  log_.hook = [&](HWND h, UINT msg, WPARAM, LPARAM, bool*) -> LRESULT {
    if (h == script.worker && msg == WM_USER + 20) {
      ++script.postedRan;
      ownerDisabledMeanwhile = !IsWindowEnabled(owner);
      if (script.postedRan < 3)
        PostMessageW(script.worker, WM_USER + 20, 0, 0);
      else if (script.quitInside)
        PostQuitMessage(3);
      else
        EndDialog(script.dialog, 77);
    }
    return 0;
  };
  DLGTEMPLATE tmpl[2] = {};  // the template and its three zero words
  tmpl[0].style = WS_POPUP | WS_VISIBLE;
  // The call blocks until EndDialog, whose 77 becomes the result.
  EXPECT_EQ(DialogBoxIndirectParamW(nullptr, tmpl, owner, TestDialogProc, reinterpret_cast<LPARAM>(&script)), 77);
  EXPECT_EQ(script.postedRan, 3);
  EXPECT_TRUE(ownerDisabledMeanwhile);
  EXPECT_TRUE(IsWindowEnabled(owner));
  EXPECT_FALSE(IsWindow(script.dialog));

  // A WM_QUIT inside the dialog ends it and reaches the caller's loop.
  script = DialogScript{};
  // The worker was the last window made, so it is the last in the list; the reset above had
  // cleared its handle.
  script.worker = created_.back();
  script.quitInside = true;
  DialogBoxIndirectParamW(nullptr, tmpl, owner, TestDialogProc, reinterpret_cast<LPARAM>(&script));
  MSG msg;
  // GetMessageW returns 0 for WM_QUIT, so the quit is the first thing the caller's loop sees.
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
  EXPECT_EQ(msg.wParam, 3u);
}

TEST_F(UserTest, TaskbarCreatedReachesEveryTopLevelWindowAndTheIconsAreGone) {
  HWND a = Make();
  HWND b = Make();
  HWND child = Make(WS_CHILD, a);
  // A top-level window on another thread, to show that the broadcast is not limited to the calling
  // thread. Its hook handles nothing, so messages are just logged.
  GuiThread other([](HWND, UINT, WPARAM, LPARAM, bool*) -> LRESULT { return 0; });
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = a;
  nid.uFlags = NIF_MESSAGE | NIF_TIP;
  nid.uCallbackMessage = WM_USER;
  wcscpy(nid.szTip, L"Tarn");
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &nid));
  // An icon is identified by window and id, so adding the same pair again is refused.
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &nid));
  ASSERT_EQ(winsim::user::TrayIcons().size(), 1u);
  EXPECT_EQ(winsim::user::TrayIcons()[0].tip, L"Tarn");

  UINT created = RegisterWindowMessageW(L"TaskbarCreated");
  winsim::user::SimulateTaskbarRestart();
  EXPECT_TRUE(winsim::user::TrayIcons().empty());
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  // Joined before the log is read, so that the other thread has finished logging.
  other.Quit();
  EXPECT_EQ(log_.Of(a, {created}).size(), 1u);
  EXPECT_EQ(log_.Of(b, {created}).size(), 1u);
  EXPECT_EQ(log_.Of(other.hwnd(), {created}).size(), 1u);
  EXPECT_TRUE(log_.Of(child, {created}).empty());
}

TEST_F(UserTest, TrayClicksArriveAsTheIconsCallbackMessage) {
  HWND h = Make();
  NOTIFYICONDATAW nid{};
  nid.hWnd = h;
  nid.uFlags = NIF_MESSAGE;
  nid.uCallbackMessage = WM_USER;
  Shell_NotifyIconW(NIM_ADD, &nid);
  // Only the balloon fields are marked as valid, so this change leaves the callback message set by
  // NIM_ADD in place.
  nid.uFlags = NIF_INFO;
  wcscpy(nid.szInfo, L"Installing");
  wcscpy(nid.szInfoTitle, L"Tarn");
  Shell_NotifyIconW(NIM_MODIFY, &nid);
  ASSERT_TRUE(winsim::user::ClickTrayIcon(h, 0, true));
  std::vector<LPARAM> lparams;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
    if (msg.message == WM_USER) lparams.push_back(msg.lParam);
  // The event is carried in lParam: first the balloon from NIM_MODIFY, then the press and release
  // of the right button.
  EXPECT_EQ(lparams, (std::vector<LPARAM>{NIN_BALLOONSHOW, WM_RBUTTONDOWN, WM_RBUTTONUP}));
  EXPECT_EQ(winsim::user::TrayIcons()[0].balloonTitle, L"Tarn");
  EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));
  EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &nid));
}

TEST_F(UserTest, WindowStateAndZOrder) {
  HWND owner = Make(WS_POPUP, nullptr, L"owner");
  HWND owned = Make(WS_POPUP, owner, L"owned");
  EXPECT_EQ(GetWindow(owned, GW_OWNER), owner);
  EXPECT_FALSE(IsWindowVisible(owned));
  // ShowWindow returns whether the window was visible before, so FALSE here does not mean failure.
  EXPECT_FALSE(ShowWindow(owned, SW_SHOW));
  EXPECT_TRUE(IsWindowVisible(owned));
  ShowWindow(owned, SW_MINIMIZE);
  EXPECT_TRUE(IsIconic(owned));
  ShowWindow(owned, SW_RESTORE);
  EXPECT_FALSE(IsIconic(owned));
  EnableWindow(owned, FALSE);
  EXPECT_FALSE(IsWindowEnabled(owned));
  SetWindowPos(owner, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_TRUE(GetWindowLongPtrW(owner, GWL_EXSTYLE) & WS_EX_TOPMOST);
  // The lower-case name also shows that class names are matched without regard to case.
  EXPECT_EQ(FindWindowW(L"recorder", nullptr), owner);  // topmost first
  EXPECT_EQ(FindWindowW(nullptr, L"owned"), owned);
  SetForegroundWindow(owned);
  EXPECT_EQ(GetForegroundWindow(), owned);
  MoveWindow(owned, 5, 6, 70, 80, TRUE);
  RECT r{};
  GetClientRect(owned, &r);
  // Client coordinates start at 0, so right and bottom are the width and height. A plain popup has
  // no frame, which leaves the full 70 by 80.
  EXPECT_EQ(r.right, 70);
  EXPECT_EQ(r.bottom, 80);
  // Owned windows go with their owner.
  DestroyWindow(owner);
  EXPECT_FALSE(IsWindow(owned));
}

// UpdateWindow sends WM_PAINT "if the window's update region is not empty ... If the update
// region is empty, no message is sent" (UpdateWindow); showing, resizing and InvalidateRect are
// what fill the region, and the paint empties it.
TEST_F(UserTest, UpdateWindowPaintsOnlyWhatIsInvalid) {
  HWND w = Make();
  // Counts every WM_PAINT since the window was made. No hook is set, so DefWindowProcW handles
  // each one and validates the window.
  auto paints = [&] { return log_.Of(w, {WM_PAINT}).size(); };
  struct Step {
    const char* what;
    std::function<void()> act;
    // A running total, not the number of paints in this step. Each step starts from the state the
    // previous one left, so inserting or moving a step shifts the totals after it.
    size_t paintsAfter;
  } steps[] = {
      {"hidden", [&] { UpdateWindow(w); }, 0},
      {"shown, not updated", [&] { ShowWindow(w, SW_SHOW); }, 0},
      {"shown and updated", [&] { UpdateWindow(w); }, 1},
      {"nothing invalid", [&] { UpdateWindow(w); }, 1},
      {"shown again", [&] { ShowWindow(w, SW_SHOW), UpdateWindow(w); }, 1},
      {"a rectangle invalidated", [&] { RECT r{0, 0, 5, 5}; InvalidateRect(w, &r, FALSE), UpdateWindow(w); }, 2},
      {"moved only", [&] { SetWindowPos(w, nullptr, 50, 60, 0, 0, SWP_NOSIZE | SWP_NOZORDER), UpdateWindow(w); }, 2},
      {"resized", [&] { SetWindowPos(w, nullptr, 0, 0, 400, 300, SWP_NOMOVE | SWP_NOZORDER), UpdateWindow(w); }, 3},
      {"every window invalidated", [&] { InvalidateRect(nullptr, nullptr, TRUE), UpdateWindow(w); }, 4},
      {"invalid while hidden", [&] { ShowWindow(w, SW_HIDE), InvalidateRect(w, nullptr, TRUE), UpdateWindow(w); }, 4},
      {"shown after that", [&] { ShowWindow(w, SW_SHOW), UpdateWindow(w), UpdateWindow(w); }, 5},
  };
  for (auto& step : steps) {
    step.act();
    EXPECT_EQ(paints(), step.paintsAfter) << step.what;
  }
  DestroyWindow(w);
  EXPECT_FALSE(UpdateWindow(w));
}

TEST(UserMonitors, WorkAreasComeFromTheMachine) {
  // The primary monitor loses 60 pixels on its left to the taskbar. The second lies to the left of
  // it, at negative x, and loses 40 at the bottom.
  winsim::testing::FreshMachine machine(nlohmann::json{
      {"monitors",
        {{{"rect", {0, 0, 1920, 1080}}, {"work", {60, 0, 1920, 1080}}, {"primary", true}},
         {{"rect", {-1280, 0, 0, 1024}}, {"work", {-1280, 0, 0, 984}}}}}});
  RECT work{};
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  // SPI_GETWORKAREA reports the primary monitor only.
  EXPECT_EQ(work.left, 60);
  POINT left{-100, 500};
  HMONITOR second = MonitorFromPoint(left, MONITOR_DEFAULTTONULL);
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  ASSERT_TRUE(GetMonitorInfoW(second, &mi));
  EXPECT_EQ(mi.rcWork.bottom, 984);
  EXPECT_EQ(mi.dwFlags, 0u);
  POINT far{5000, 5000};
  // The point lies on neither monitor, so the answer depends on the flag: null here, the nearest
  // monitor below.
  EXPECT_EQ(MonitorFromPoint(far, MONITOR_DEFAULTTONULL), nullptr);
  EXPECT_NE(MonitorFromPoint(far, MONITOR_DEFAULTTONEAREST), nullptr);
  HWND bar = FindWindowW(L"Shell_TrayWnd", nullptr);
  RECT r{};
  ASSERT_TRUE(GetWindowRect(bar, &r));
  EXPECT_EQ(r.right, 60);  // the taskbar on the left edge
}

TEST(UserPrompts, ScriptedAnswersForMessageBoxesAndMenus) {
  winsim::testing::FreshMachine machine(nlohmann::json{{"ui", {{"messageBox", {{"answer", IDNO}}}, {"menu", {{"answer", 2}}}}}});
  EXPECT_EQ(MessageBoxW(nullptr, L"Continue?", L"Tarn", MB_YESNO), IDNO);
  HWND h = CreateWindowExW(0, L"#32770", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, 1, L"Open");
  AppendMenuW(menu, MF_STRING, 2, L"Exit");
  // TPM_RETURNCMD makes the call return the chosen command's identifier, here the scripted 2 for
  // "Exit".
  EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, 0, 0, 0, h, nullptr), 2);
  DestroyMenu(menu);
  DestroyWindow(h);
}

// A timed box that nobody answers closes after its time, not before, and is listed no more; one
// answered in time gives the button.
TEST(UserPrompts, ATimedBoxClosesByItselfOnlyWhenNobodyAnswersInTime) {
  using Clock = std::chrono::steady_clock;
  winsim::testing::FreshMachine machine;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(MessageBoxTimeoutW(nullptr, L"Send?", L"Tarn", MB_YESNO | MB_ICONERROR, 0, 300), MB_TIMEDOUT);
  // Only the lower bound is checked, so a slow machine does not fail the test. The steady clock is
  // not affected by changes to the system time.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_TRUE(winsim::ui::Handle(nlohmann::json{{"cmd", "windows"}})["prompts"].empty());

  // Ends the polling if the box closes without an accepted answer; otherwise the join below would
  // never return.
  std::atomic<bool> stop{false};
  // Plays the user. The box may not be open yet when the thread starts, so the answer is offered
  // every 5 ms until one is accepted.
  std::thread user([&stop] {
    while (!stop) {
      auto answer = winsim::ui::Handle(nlohmann::json{{"cmd", "answer"}, {"kind", "messageBox"}, {"value", "yes"}});
      if (answer["ok"].get<bool>()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The limit of a minute is far longer than the polling needs, so IDYES comes from the answer.
  EXPECT_EQ(MessageBoxTimeoutW(nullptr, L"Send?", L"Tarn", MB_YESNO, 0, 60000), IDYES);
  stop = true;
  user.join();
}

}  // namespace
