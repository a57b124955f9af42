#include "InstallationFatalErrorPresenter.h"

#include "ViewHolderImpl.h"

namespace VeldInstaller {

void InstallationFatalErrorPresenter::BindView(std::shared_ptr<IInstallationFatalErrorView> view) {
  m_View = std::move(view);
  if (!m_View) return;
  m_CloseConnection = m_View->ConnectClose([this] {
    m_View->Close();
    if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) frame->Close();
  });
}

}  // namespace VeldInstaller
