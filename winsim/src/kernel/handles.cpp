#include "internal/handles.h"

#include "winsim/errors.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace winsim::detail {

namespace {

struct Table {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
  uintptr_t next = 0x100;
};

Table& TheTable() {
  static Table* table = new Table;  // lives to the end: handles may be closed during exit
  return *table;
}

// Never destroyed: when the process ends, other threads may still wait on an object, as
// they may on Windows until the process is torn down. Made on first use: a thread that a
// program starts from its static initialisers may wait before this file's globals are made.
std::mutex& WaitMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::condition_variable& WaitCv() {
  static std::condition_variable* cv = new std::condition_variable;
  return *cv;
}
uint64_t g_generation = 0;
PseudoHandleResolver g_resolver = nullptr;

constexpr auto kPollInterval = std::chrono::milliseconds(5);

// A thread that waits on host descriptors sleeps in poll(), not on the condition variable: its
// eventfd, registered here while it sleeps, is how a change inside the process wakes it.
std::unordered_set<int>& Sleepers() {
  static auto* sleepers = new std::unordered_set<int>;  // under WaitMutex
  return *sleepers;
}
struct Waker {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Waker() {
    if (fd >= 0) close(fd);
  }
};
thread_local Waker t_waker;

void Wake(int fd) {
  const uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;
}

void Drain(int fd) {
  uint64_t count = 0;
  ssize_t n = read(fd, &count, sizeof count);
  (void)n;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  uintptr_t value = t.next;
  t.next += 4;
  t.objects[value] = std::move(object);
  return reinterpret_cast<HANDLE>(value);
}

bool InsertHandleAt(HANDLE handle, std::shared_ptr<KernelObject> object) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  if (value < 0x100 || value % 4 || static_cast<intptr_t>(value) < 0) return false;
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.objects.count(value)) return false;
  t.objects[value] = std::move(object);
  if (t.next <= value) t.next = value + 4;
  return true;
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  auto value = reinterpret_cast<uintptr_t>(handle);
  if (static_cast<intptr_t>(value) < 0 && static_cast<intptr_t>(value) >= -8) {
    return g_resolver ? g_resolver(handle) : nullptr;
  }
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.objects.find(value);
  return it == t.objects.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle) {
  Table& t = TheTable();
  std::shared_ptr<KernelObject> obj;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end()) return nullptr;
    obj = std::move(it->second);
    t.objects.erase(it);
  }
  return obj;
}

void SetPseudoHandleResolver(PseudoHandleResolver resolver) { g_resolver = resolver; }

void NotifyKernelChange() {
  {
    std::lock_guard<std::mutex> lock(WaitMutex());
    ++g_generation;
    for (int fd : Sleepers()) Wake(fd);
  }
  WaitCv().notify_all();
}

}  // namespace winsim::detail

using namespace winsim::detail;

BOOL CloseHandle(HANDLE handle) {
  auto value = reinterpret_cast<intptr_t>(handle);
  if (value < 0 && value >= -8) return TRUE;  // pseudo handles need no closing
  std::shared_ptr<KernelObject> obj = RemoveHandle(handle);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  obj.reset();
  NotifyKernelChange();
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<KernelObject>> objects;
  bool outside = false;
  for (DWORD i = 0; i < count; ++i) {
    auto obj = LookupHandle(handles[i]);
    if (!obj || !obj->IsWaitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    outside = outside || obj->ChangesOutsideProcess();
    objects.push_back(std::move(obj));
  }
  using Clock = std::chrono::steady_clock;
  const bool forever = milliseconds == INFINITE;
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
  std::vector<pollfd> fds;
  // Objects whose state was seen final: one that turns final after it was looked at in a round
  // has that round looked at again, since no descriptor will wake the wait for it.
  std::vector<char> settled(objects.size(), 0);
  std::unique_lock<std::mutex> lock(WaitMutex());
  for (;;) {
    uint64_t seen = g_generation;
    lock.unlock();
    if (waitAll) {
      std::vector<size_t> taken;
      bool anyAbandoned = false;
      size_t firstAbandoned = 0;
      bool all = true;
      for (size_t i = 0; i < objects.size(); ++i) {
        bool abandoned = false;
        if (!objects[i]->TryAcquire(&abandoned)) {
          all = false;
          break;
        }
        if (abandoned && !anyAbandoned) {
          anyAbandoned = true;
          firstAbandoned = i;
        }
        taken.push_back(i);
      }
      if (all) return anyAbandoned ? WAIT_ABANDONED_0 + static_cast<DWORD>(firstAbandoned) : WAIT_OBJECT_0;
      for (auto it = taken.rbegin(); it != taken.rend(); ++it) objects[*it]->Undo();
    } else {
      for (size_t i = 0; i < objects.size(); ++i) {
        bool abandoned = false;
        if (objects[i]->TryAcquire(&abandoned))
          return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
      }
    }
    // What another process changes is seen through the objects' descriptors where they have
    // them; the others are looked at again every kPollInterval.
    bool polled = false, newlySettled = false;
    fds.clear();
    if (outside && t_waker.fd >= 0) {
      for (size_t i = 0; i < objects.size(); ++i) {
        if (!objects[i]->ChangesOutsideProcess()) continue;
        int fd = -1;
        if (!objects[i]->WatchFd(&fd)) {
          polled = true;
        } else if (fd >= 0) {
          fds.push_back({fd, POLLIN, 0});
        } else if (!settled[i]) {
          settled[i] = 1;
          newlySettled = true;
        }
      }
    } else {
      polled = outside;
    }
    lock.lock();
    if (newlySettled) continue;
    auto now = Clock::now();
    if (!forever && now >= deadline) return WAIT_TIMEOUT;
    if (g_generation != seen) continue;
    auto until = forever ? now + std::chrono::hours(24) : deadline;
    if (polled && until > now + kPollInterval) until = now + kPollInterval;
    if (fds.empty()) {
      WaitCv().wait_until(lock, until, [&] { return g_generation != seen; });
      continue;
    }
    fds.push_back({t_waker.fd, POLLIN, 0});
    Sleepers().insert(t_waker.fd);
    lock.unlock();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 24 * 3600 * 1000LL)));
    lock.lock();
    Sleepers().erase(t_waker.fd);
    Drain(t_waker.fd);
  }
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target, DWORD access,
                     BOOL inherit, DWORD options) {
  (void)sourceProcess;
  (void)targetProcess;
  (void)access;
  (void)inherit;
  auto obj = LookupHandle(source);
  if (!obj || !target) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *target = InsertHandle(obj);
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
  return TRUE;
}
