// A yes/no question popup as its presenter sees it.
#pragma once

#include <boost/function.hpp>

namespace VeldInstaller {

class IConfirmView {
 public:
  using Callback = boost::function<void()>;
  virtual void OnCloseButtonClick(const Callback& callback) = 0;
  virtual void OnYesClick(const Callback& callback) = 0;
  virtual void OnNoClick(const Callback& callback) = 0;
  virtual void ClosePopup() = 0;
  virtual ~IConfirmView() = default;
};

}  // namespace VeldInstaller
