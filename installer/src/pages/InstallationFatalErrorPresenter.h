// Closing the fatal error popup ends the installer.
#pragma once

#include "IInstallationFatalErrorView.h"

#include <memory>

namespace VeldInstaller {

class InstallationFatalErrorPresenter {
 public:
  explicit InstallationFatalErrorPresenter(std::shared_ptr<IInstallationFatalErrorView> view) { BindView(view); }
  void BindView(std::shared_ptr<IInstallationFatalErrorView> view);

 private:
  std::shared_ptr<IInstallationFatalErrorView> m_View;
  boost::signals2::scoped_connection m_CloseConnection;
};

}  // namespace VeldInstaller
