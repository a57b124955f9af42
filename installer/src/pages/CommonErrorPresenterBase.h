// Closes the common error popup when one of its close buttons is used.
#pragma once

#include "ICommonErrorView.h"

#include <memory>

namespace VeldInstaller {

class CommonErrorPresenterBase {
 public:
  explicit CommonErrorPresenterBase(std::shared_ptr<ICommonErrorView> view);
  virtual ~CommonErrorPresenterBase() = default;
  virtual void CloseView();

 protected:
  std::shared_ptr<ICommonErrorView> m_View;
  boost::signals2::scoped_connection m_CloseConnection;
};

}  // namespace VeldInstaller
