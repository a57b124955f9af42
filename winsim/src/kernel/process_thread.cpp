// Threads of the process: CreateThread, exit codes and waitable thread handles.
#include "kernel/process_internal.h"

#include "winsim/errors.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <limits.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace winsim::detail {

namespace {

class LocalThread : public ThreadObjectBase {
 public:
  LocalThread(LPTHREAD_START_ROUTINE start, LPVOID parameter, bool suspended)
      : start_(start), parameter_(parameter), suspended_(suspended) {}
  bool IsWaitable() const override { return true; }
  bool TryAcquire(bool*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }
  DWORD ThreadId() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return tid_;
  }
  bool ExitCode(DWORD* code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!done_) return false;
    *code = code_;
    return true;
  }
  DWORD Resume() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!suspended_) return 0;
    suspended_ = false;
    cv_.notify_all();
    return 1;
  }

  void SetThreadId(DWORD tid) {
    std::lock_guard<std::mutex> lock(mutex_);
    tid_ = tid;
    cv_.notify_all();
  }
  DWORD WaitForThreadId() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return tid_ != 0; });
    return tid_;
  }
  void WaitUntilResumed() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return !suspended_; });
  }
  DWORD Run() { return start_(parameter_); }
  void Finish(DWORD code) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (done_) return;
      done_ = true;
      code_ = code;
    }
    NotifyKernelChange();
  }

 private:
  LPTHREAD_START_ROUTINE start_;
  LPVOID parameter_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool suspended_;
  bool done_ = false;
  DWORD code_ = STILL_ACTIVE;
  DWORD tid_ = 0;
};

// A thread that was not started by CreateThread (main, std::thread...): running while it asks.
class ForeignThread : public ThreadObjectBase {
 public:
  bool IsWaitable() const override { return true; }
  DWORD ThreadId() const override { return tid_; }
  bool ExitCode(DWORD*) override { return false; }
  DWORD Resume() override { return 0; }
  DWORD tid_ = static_cast<DWORD>(syscall(SYS_gettid));
};

thread_local std::shared_ptr<LocalThread> t_self;
thread_local std::shared_ptr<ForeignThread> t_foreign;

void* Trampoline(void* arg) {
  auto* holder = static_cast<std::shared_ptr<LocalThread>*>(arg);
  t_self = *holder;
  delete holder;
  t_self->SetThreadId(static_cast<DWORD>(syscall(SYS_gettid)));
  t_self->WaitUntilResumed();
  DWORD code = t_self->Run();
  t_self->Finish(code);
  t_self.reset();
  return nullptr;
}

}  // namespace

std::shared_ptr<KernelObject> CurrentThreadObject() {
  if (t_self) return t_self;
  if (!t_foreign) t_foreign = std::make_shared<ForeignThread>();
  return t_foreign;
}

}  // namespace winsim::detail

using namespace winsim::detail;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto thread = std::make_shared<LocalThread>(start, parameter, creationFlags & CREATE_SUSPENDED);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize) pthread_attr_setstacksize(&attr, std::max<SIZE_T>(stackSize, static_cast<SIZE_T>(PTHREAD_STACK_MIN)));
  pthread_t id;
  auto* holder = new std::shared_ptr<LocalThread>(thread);
  int rc = pthread_create(&id, &attr, &Trampoline, holder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete holder;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  DWORD tid = thread->WaitForThreadId();
  if (threadId) *threadId = tid;
  return InsertHandle(thread);
}

void ExitThread(DWORD exitCode) {
  if (t_self) {
    t_self->Finish(exitCode);
    t_self.reset();
  }
  pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
  auto thread = std::dynamic_pointer_cast<ThreadObjectBase>(LookupHandle(handle));
  if (!thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!exitCode) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  if (!thread->ExitCode(exitCode)) *exitCode = STILL_ACTIVE;
  return TRUE;
}

DWORD GetThreadId(HANDLE handle) {
  auto thread = std::dynamic_pointer_cast<ThreadObjectBase>(LookupHandle(handle));
  if (!thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return thread->ThreadId();
}

DWORD ResumeThread(HANDLE handle) {
  auto thread = std::dynamic_pointer_cast<ThreadObjectBase>(LookupHandle(handle));
  if (!thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  return thread->Resume();
}
