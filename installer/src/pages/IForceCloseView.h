#pragma once

#include <boost/signals2.hpp>

#include <functional>

namespace VeldInstaller {

class IForceCloseView {
 public:
  using Callback = std::function<void()>;
  virtual ~IForceCloseView() = default;
  virtual boost::signals2::connection ConnectClose(const Callback& callback) = 0;
  virtual boost::signals2::connection ConnectCancel(const Callback& callback) = 0;
  virtual boost::signals2::connection ConnectForceClose(const Callback& callback) = 0;
  virtual void Close() = 0;
};

}  // namespace VeldInstaller
