#include "CommonErrorPresenterBase.h"

namespace VeldInstaller {

CommonErrorPresenterBase::CommonErrorPresenterBase(std::shared_ptr<ICommonErrorView> view) : m_View(std::move(view)) {
  if (m_View) m_CloseConnection = m_View->ConnectClose([this] { CloseView(); });
}

void CommonErrorPresenterBase::CloseView() {
  if (m_View) m_View->Close();
}

}  // namespace VeldInstaller
