// Calls its function when it goes out of scope, whichever way the scope ends.
#pragma once

#include <functional>
#include <utility>

namespace VeldInstaller {

class ScopeGuard {
 public:
  explicit ScopeGuard(std::function<void()> onExit) : onExit_(std::move(onExit)) {}
  ~ScopeGuard() {
    if (onExit_) onExit_();
  }
  // Runs the function now, once; the end of the scope then does nothing.
  void Fire() {
    std::function<void()> f = std::move(onExit_);
    onExit_ = nullptr;
    if (f) f();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  std::function<void()> onExit_;
};

}  // namespace VeldInstaller
