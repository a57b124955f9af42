// The common error popup as its presenter sees it.
#pragma once

#include <boost/signals2.hpp>

#include <functional>
#include <string>

namespace VeldInstaller {

class ICommonErrorView {
 public:
  virtual ~ICommonErrorView() = default;
  virtual boost::signals2::connection ConnectClose(std::function<void()> callback) = 0;
  virtual void Close() = 0;
  // Lines of the text may be separated by "<br>"; the text itself is shown as text.
  virtual void SetMessage(const std::wstring& text) = 0;
};

}  // namespace VeldInstaller
