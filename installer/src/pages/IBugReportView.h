#pragma once

#include <boost/signals2.hpp>

#include <functional>
#include <string>

namespace VeldInstaller {

class IBugReportView {
 public:
  virtual ~IBugReportView() = default;
  virtual boost::signals2::connection ConnectSend(const std::function<void(const std::wstring&)>& callback) = 0;
  virtual boost::signals2::connection ConnectDontSend(const std::function<void()>& callback) = 0;
  virtual void Close() = 0;
};

}  // namespace VeldInstaller
