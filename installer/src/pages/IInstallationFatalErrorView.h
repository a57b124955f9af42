// The fatal connection error popup as its presenter sees it.
#pragma once

#include <boost/signals2.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace VeldInstaller {

class IInstallationFatalErrorView {
 public:
  virtual ~IInstallationFatalErrorView() = default;
  virtual boost::signals2::connection ConnectClose(std::function<void()> callback) = 0;
  virtual void Close() = 0;
  // Shows the connection message with the code; the description goes to analytics only.
  virtual void SetError(uint64_t code, const std::wstring& description) = 0;
};

}  // namespace VeldInstaller
