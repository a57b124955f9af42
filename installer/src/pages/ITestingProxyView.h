#pragma once

#include <functional>
#include <string>

namespace VeldInstaller {

class ITestingProxyView {
 public:
  virtual ~ITestingProxyView() = default;
  virtual void SetCloseCallback(const std::function<void()>& callback) = 0;
  virtual void SetShowCallback(const std::function<void()>& callback) = 0;
  virtual void Close() = 0;
  // Callable from any thread.
  virtual void ShowResult(const std::wstring& message, bool success) = 0;
};

}  // namespace VeldInstaller
