// Per-thread message queues: posted messages, messages sent from other threads, input, timers,
// quit.
#include "user/internal.h"

#include "winsim/errors.h"
#include "winsim/process.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace winsim::user {

using Clock = std::chrono::steady_clock;

struct Sent {
  HWND hwnd = nullptr;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  LRESULT result = 0;
  bool done = false;
  bool noWait = false;
  std::shared_ptr<ThreadQueue> sender;
};

struct Timer {
  HWND hwnd = nullptr;
  UINT_PTR id = 0;
  UINT elapse = 0;
  TIMERPROC proc = nullptr;
  Clock::time_point due;
};

struct ThreadQueue {
  DWORD tid = 0;
  std::mutex m;
  std::condition_variable cv;
  std::deque<MSG> posted;
  std::deque<MSG> input;  // a user's mouse and keys: taken after the posted messages
  std::deque<std::shared_ptr<Sent>> sent;
  std::vector<Timer> timers;
  bool quit = false;
  int quitCode = 0;
  bool dead = false;
  int inSend = 0;
  DWORD lastTime = 0;
};

namespace {

std::mutex g_queuesMutex;
std::map<DWORD, std::shared_ptr<ThreadQueue>>& Queues() {
  static auto* m = new std::map<DWORD, std::shared_ptr<ThreadQueue>>;
  return *m;
}

void Complete(const std::shared_ptr<Sent>& s, LRESULT result) {
  if (!s->sender) return;
  std::lock_guard<std::mutex> lock(s->sender->m);
  s->result = result;
  s->done = true;
  s->sender->cv.notify_all();
}

// The queue lives as long as its thread; senders waiting on a thread that ends are released.
struct QueueHolder {
  std::shared_ptr<ThreadQueue> q;
  ~QueueHolder() {
    if (!q) return;
    {
      std::lock_guard<std::mutex> lock(g_queuesMutex);
      auto it = Queues().find(q->tid);
      if (it != Queues().end() && it->second == q) Queues().erase(it);
    }
    std::deque<std::shared_ptr<Sent>> pending;
    {
      std::lock_guard<std::mutex> lock(q->m);
      q->dead = true;
      pending.swap(q->sent);
    }
    for (auto& s : pending) Complete(s, 0);
  }
};
thread_local QueueHolder t_queue;

std::shared_ptr<ThreadQueue> QueueOf(DWORD tid) {
  std::lock_guard<std::mutex> lock(g_queuesMutex);
  auto it = Queues().find(tid);
  return it == Queues().end() ? nullptr : it->second;
}

DWORD Now() {
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

bool IsDescendantOrSelf(HWND child, HWND ancestor) {
  for (int depth = 0; child && depth < 64; ++depth) {
    if (child == ancestor) return true;
    WindowPtr w = Find(child);
    if (!w || !(w->style & WS_CHILD)) return false;
    child = w->parent;
  }
  return false;
}

bool Matches(const MSG& m, HWND filter, UINT lo, UINT hi) {
  if (filter == reinterpret_cast<HWND>(-1)) {
    if (m.hwnd) return false;
  } else if (filter && !IsDescendantOrSelf(m.hwnd, filter)) {
    return false;
  }
  if (lo == 0 && hi == 0) return true;
  return m.message >= lo && m.message <= hi;
}

// Runs one message sent by another thread; false when none waits.
bool RunOneSent(const std::shared_ptr<ThreadQueue>& q) {
  std::shared_ptr<Sent> s;
  {
    std::lock_guard<std::mutex> lock(q->m);
    if (q->sent.empty()) return false;
    s = q->sent.front();
    q->sent.pop_front();
    ++q->inSend;
  }
  LRESULT r = 0;
  try {
    r = Find(s->hwnd) ? CallProc(s->hwnd, s->msg, s->wParam, s->lParam) : 0;
  } catch (...) {
    std::lock_guard<std::mutex> lock(q->m);
    --q->inSend;
    Complete(s, 0);
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(q->m);
    --q->inSend;
  }
  Complete(s, r);
  return true;
}

void RunAllSent(const std::shared_ptr<ThreadQueue>& q) {
  while (RunOneSent(q)) {
  }
}

enum class Got { kNothing, kMessage, kQuit };

bool TakeFrom(std::deque<MSG>& list, ThreadQueue& q, MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (!Matches(*it, filter, lo, hi)) continue;
    *out = *it;
    if (remove) list.erase(it);
    q.lastTime = out->time;
    return true;
  }
  return false;
}

// Takes the next message that the filter lets through (queue lock held), in the order GetMessage
// documents: posted messages, the quit, input, then timers.
Got TakeLocked(ThreadQueue& q, MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
  if (TakeFrom(q.posted, q, out, filter, lo, hi, remove)) return Got::kMessage;
  if (q.quit) {
    *out = MSG{};
    out->message = WM_QUIT;
    out->wParam = static_cast<WPARAM>(q.quitCode);
    out->time = Now();
    if (remove) q.quit = false;
    return Got::kQuit;
  }
  if (TakeFrom(q.input, q, out, filter, lo, hi, remove)) return Got::kMessage;
  auto now = Clock::now();
  for (auto& t : q.timers) {
    if (t.due > now) continue;
    MSG m{};
    m.hwnd = t.hwnd;
    m.message = WM_TIMER;
    m.wParam = t.id;
    m.lParam = reinterpret_cast<LPARAM>(t.proc);
    m.time = Now();
    if (!Matches(m, filter, lo, hi)) continue;
    if (remove) t.due = now + std::chrono::milliseconds(t.elapse);
    *out = m;
    return Got::kMessage;
  }
  return Got::kNothing;
}

std::optional<Clock::time_point> NextTimerLocked(const ThreadQueue& q) {
  std::optional<Clock::time_point> next;
  for (auto& t : q.timers)
    if (!next || t.due < *next) next = t.due;
  return next;
}

void Wait(const std::shared_ptr<ThreadQueue>& q, std::unique_lock<std::mutex>& lock) {
  auto next = NextTimerLocked(*q);
  if (next)
    q->cv.wait_until(lock, *next);
  else
    q->cv.wait(lock);
}

bool HasWorkLocked(const ThreadQueue& q) { return !q.sent.empty() || !q.posted.empty() || !q.input.empty() || q.quit; }

void PostTo(const std::shared_ptr<ThreadQueue>& q, const MSG& m, bool input = false) {
  std::lock_guard<std::mutex> lock(q->m);
  (input ? q->input : q->posted).push_back(m);
  q->cv.notify_all();
}

MSG NewMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  MSG m{};
  m.hwnd = hwnd;
  m.message = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = Now();
  GetCursorPos(&m.pt);
  return m;
}

// Queues a message for the thread of its window, as posted or as input.
BOOL QueueForWindow(const MSG& m, bool input) {
  WindowPtr w = Find(m.hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (!w->thread) return TRUE;  // the shell's own windows take no messages from us
  auto q = QueueOf(w->thread);
  if (!q) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  PostTo(q, m, input);
  return TRUE;
}

}  // namespace

std::shared_ptr<ThreadQueue> CurrentQueue() {
  if (!t_queue.q) {
    auto q = std::make_shared<ThreadQueue>();
    q->tid = GetCurrentThreadId();
    std::lock_guard<std::mutex> lock(g_queuesMutex);
    Queues()[q->tid] = q;
    t_queue.q = q;
  }
  return t_queue.q;
}

void WakeThread(DWORD threadId) {
  if (auto q = QueueOf(threadId)) {
    std::lock_guard<std::mutex> lock(q->m);
    q->cv.notify_all();
  }
}

void DropWindowMessages(HWND hwnd) {
  WindowPtr w = Find(hwnd);
  std::vector<std::shared_ptr<ThreadQueue>> queues;
  {
    std::lock_guard<std::mutex> lock(g_queuesMutex);
    for (auto& [tid, q] : Queues()) queues.push_back(q);
  }
  for (auto& q : queues) {
    std::lock_guard<std::mutex> lock(q->m);
    for (auto* list : {&q->posted, &q->input})
      list->erase(std::remove_if(list->begin(), list->end(), [&](const MSG& m) { return m.hwnd == hwnd; }), list->end());
    q->timers.erase(std::remove_if(q->timers.begin(), q->timers.end(), [&](const Timer& t) { return t.hwnd == hwnd; }),
                    q->timers.end());
  }
}

bool PumpUntil(const std::function<bool()>& done) {
  auto q = CurrentQueue();
  while (!done()) {
    MSG m{};
    BOOL r = GetMessageW(&m, nullptr, 0, 0);
    if (r == 0) {
      PostQuitMessage(static_cast<int>(m.wParam));
      return false;
    }
    if (r == -1) return false;
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return true;
}

namespace {
thread_local unsigned char t_keysDown[256] = {};
}  // namespace

void SetKeyDown(UINT virtualKey, bool down) {
  if (virtualKey < 256) t_keysDown[virtualKey] = down ? 1 : 0;
}

bool KeyDownNow(int virtualKey) { return virtualKey >= 0 && virtualKey < 256 && t_keysDown[virtualKey]; }

BOOL PostInputMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return QueueForWindow(NewMessage(hwnd, msg, wParam, lParam), true);
}

}  // namespace winsim::user

using namespace winsim::user;

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  MSG m = NewMessage(hwnd, msg, wParam, lParam);
  if (hwnd == HWND_BROADCAST) {
    for (auto& w : TopLevelWindows()) {
      if (!w->thread) continue;
      m.hwnd = w->hwnd;
      if (auto q = QueueOf(w->thread)) PostTo(q, m);
    }
    return TRUE;
  }
  if (!hwnd) {
    PostTo(CurrentQueue(), m);
    return TRUE;
  }
  return QueueForWindow(m, false);
}

BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto q = QueueOf(threadId);
  if (!q) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  MSG m{};
  m.message = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = Now();
  PostTo(q, m);
  return TRUE;
}

namespace {

std::optional<LRESULT> SendImpl(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool wait,
                                std::optional<Clock::time_point> deadline) {
  WindowPtr w = Find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return std::nullopt;
  }
  if (!w->thread) return 0;
  if (w->thread == GetCurrentThreadId()) return CallProc(hwnd, msg, wParam, lParam);
  auto target = QueueOf(w->thread);
  if (!target) return 0;
  auto me = CurrentQueue();
  auto s = std::make_shared<Sent>();
  s->hwnd = hwnd;
  s->msg = msg;
  s->wParam = wParam;
  s->lParam = lParam;
  s->noWait = !wait;
  if (wait) s->sender = me;
  {
    std::lock_guard<std::mutex> lock(target->m);
    if (target->dead) return 0;
    target->sent.push_back(s);
    target->cv.notify_all();
  }
  if (!wait) return 0;
  // While waiting, run what others send to this thread, so that sends in both directions finish.
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(me->m);
      if (s->done) return s->result;
      if (me->sent.empty()) {
        if (deadline) {
          if (me->cv.wait_until(lock, *deadline) == std::cv_status::timeout && !s->done && me->sent.empty()) {
            s->sender = nullptr;
            SetLastError(ERROR_TIMEOUT);
            return std::nullopt;
          }
        } else {
          me->cv.wait(lock);
        }
        continue;
      }
    }
    RunOneSent(me);
  }
}

}  // namespace

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (hwnd == HWND_BROADCAST) {
    for (auto& w : TopLevelWindows()) SendImpl(w->hwnd, msg, wParam, lParam, true, std::nullopt);
    return 0;
  }
  return SendImpl(hwnd, msg, wParam, lParam, true, std::nullopt).value_or(0);
}

LRESULT SendMessageTimeoutW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT, UINT timeout,
                            PDWORD_PTR result) {
  auto r = SendImpl(hwnd, msg, wParam, lParam, true, Clock::now() + std::chrono::milliseconds(timeout));
  if (result) *result = static_cast<DWORD_PTR>(r.value_or(0));
  return r ? 1 : 0;
}

BOOL SendNotifyMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (hwnd == HWND_BROADCAST) {
    for (auto& w : TopLevelWindows()) SendImpl(w->hwnd, msg, wParam, lParam, false, std::nullopt);
    return TRUE;
  }
  return SendImpl(hwnd, msg, wParam, lParam, false, std::nullopt) ? TRUE : FALSE;
}

BOOL InSendMessage() {
  auto q = CurrentQueue();
  std::lock_guard<std::mutex> lock(q->m);
  return q->inSend > 0;
}

BOOL ReplyMessage(LRESULT) { return FALSE; }

BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (hwnd && hwnd != reinterpret_cast<HWND>(-1) && !Find(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  auto q = CurrentQueue();
  for (;;) {
    RunAllSent(q);
    std::unique_lock<std::mutex> lock(q->m);
    if (!q->sent.empty()) continue;
    Got g = TakeLocked(*q, msg, hwnd, filterMin, filterMax, true);
    if (g == Got::kMessage) return msg->message == WM_QUIT ? FALSE : TRUE;
    if (g == Got::kQuit) return FALSE;
    Wait(q, lock);
  }
}

BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (!msg) return FALSE;
  auto q = CurrentQueue();
  RunAllSent(q);
  std::lock_guard<std::mutex> lock(q->m);
  return TakeLocked(*q, msg, hwnd, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0) != Got::kNothing;
}

BOOL WaitMessage() {
  auto q = CurrentQueue();
  std::unique_lock<std::mutex> lock(q->m);
  if (!HasWorkLocked(*q)) Wait(q, lock);
  return TRUE;
}

BOOL TranslateMessage(const MSG* msg) {
  return msg && (msg->message == WM_KEYDOWN || msg->message == WM_KEYUP || msg->message == WM_SYSKEYDOWN ||
                 msg->message == WM_SYSKEYUP);
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg) return 0;
  if (msg->message == WM_TIMER && msg->lParam) {
    reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
    return 0;
  }
  if (!msg->hwnd || !Find(msg->hwnd)) return 0;
  return CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void PostQuitMessage(int exitCode) {
  auto q = CurrentQueue();
  std::lock_guard<std::mutex> lock(q->m);
  q->quit = true;
  q->quitCode = exitCode;
  q->cv.notify_all();
}

DWORD GetMessageTime() {
  auto q = CurrentQueue();
  std::lock_guard<std::mutex> lock(q->m);
  return q->lastTime;
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  std::shared_ptr<ThreadQueue> q;
  if (hwnd) {
    WindowPtr w = Find(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    q = QueueOf(w->thread);
    if (!q) return 0;
  } else {
    q = CurrentQueue();
  }
  static std::atomic<UINT_PTR> nextId{0x7FF0};
  elapse = std::max<UINT>(elapse, 10);
  std::lock_guard<std::mutex> lock(q->m);
  if (!hwnd) id = ++nextId;
  auto it = std::find_if(q->timers.begin(), q->timers.end(), [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  if (it == q->timers.end()) it = q->timers.insert(q->timers.end(), Timer{});
  it->hwnd = hwnd;
  it->id = id;
  it->elapse = elapse;
  it->proc = proc;
  it->due = Clock::now() + std::chrono::milliseconds(elapse);
  q->cv.notify_all();
  return hwnd ? (id ? id : 1) : id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  std::vector<std::shared_ptr<ThreadQueue>> queues;
  {
    std::lock_guard<std::mutex> lock(g_queuesMutex);
    for (auto& [tid, q] : Queues()) queues.push_back(q);
  }
  for (auto& q : queues) {
    std::lock_guard<std::mutex> lock(q->m);
    auto it = std::find_if(q->timers.begin(), q->timers.end(), [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    if (it != q->timers.end()) {
      q->timers.erase(it);
      return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

DWORD GetQueueStatus(UINT) {
  auto q = CurrentQueue();
  std::lock_guard<std::mutex> lock(q->m);
  DWORD status = 0;
  if (!q->posted.empty()) status |= 0x0008;
  if (!q->sent.empty()) status |= 0x0040;
  return status | (status << 16);
}

SHORT GetKeyState(int virtualKey) { return winsim::user::KeyDownNow(virtualKey) ? static_cast<SHORT>(0x8000) : 0; }
