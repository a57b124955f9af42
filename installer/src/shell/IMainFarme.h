// The main window as the COM server reaches it.
#pragma once

#include <functional>

namespace VeldInstaller {

class IMainFarme {
 public:
  virtual ~IMainFarme() = default;
  virtual void Close() = 0;
  // true when the caller is not on the window's thread.
  virtual bool IsInvokeRequired() const = 0;
  // Runs the function on the window's thread; returns at once.
  virtual void Invoke(std::function<void()> function) = 0;
};

}  // namespace VeldInstaller
