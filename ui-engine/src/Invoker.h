// Hands function objects from any thread to the thread of an owner's window.
#pragma once

#include <winsim/process.h>
#include <winsim/winuser.h>

#include <boost/function.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <map>
#include <memory>
#include <string>

namespace Common {

// Owner supplies GetHwnd(); Name is the owner's class name in the registered message names.
template <class Owner>
class Invoker {
 public:
  using Task = boost::function<void()>;
  static constexpr LPARAM AsyncMarker = static_cast<LPARAM>(0xAA3C780C);

  explicit Invoker(const wchar_t* ownerName) {
    std::wstring prefix = std::wstring(L"Common::Invoker<class ") + ownerName + L">::";
    syncMessage_ = RegisterWindowMessageW((prefix + L"Invokersync").c_str());
    asyncMessage_ = RegisterWindowMessageW((prefix + L"Invokerasync").c_str());
  }
  Invoker(const Invoker&) = delete;
  Invoker& operator=(const Invoker&) = delete;
  virtual ~Invoker() = default;

  void InvokeAsync(Task task) {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    auto stored = std::make_shared<Task>(std::move(task));
    WPARAM id = reinterpret_cast<WPARAM>(stored.get());
    tasks_[id] = stored;
    HWND hwnd = InvokerWindow();
    if (hwnd && IsWindow(hwnd)) PostMessageW(hwnd, asyncMessage_, id, AsyncMarker);
  }

  bool IsInvokeRequired() {
    if (!cachedHwnd_) {
      cachedHwnd_ = InvokerWindow();
      cachedThread_ = cachedHwnd_ ? GetWindowThreadProcessId(cachedHwnd_, nullptr) : 0;
    }
    return GetCurrentThreadId() != cachedThread_;
  }

  size_t PendingTasks() {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    return tasks_.size();
  }

 protected:
  UINT SyncMessage() const { return syncMessage_; }
  UINT AsyncMessage() const { return asyncMessage_; }

  void OnSyncMessage() {
    if (SyncTask) SyncTask();
  }

  void OnAsyncMessage(WPARAM id) {
    std::shared_ptr<Task> task;
    {
      boost::lock_guard<boost::recursive_mutex> lock(mutex_);
      auto it = tasks_.find(id);
      if (it == tasks_.end()) return;
      task = it->second;
      tasks_.erase(it);
    }
    if (task && !task->empty()) (*task)();
  }

  Task SyncTask;

 private:
  HWND InvokerWindow() { return static_cast<Owner*>(this)->GetHwnd(); }

  UINT syncMessage_ = 0;
  UINT asyncMessage_ = 0;
  boost::recursive_mutex mutex_;
  std::map<WPARAM, std::shared_ptr<Task>> tasks_;
  HWND cachedHwnd_ = nullptr;
  DWORD cachedThread_ = 0;
};

}  // namespace Common
