#include "ModifyProgressView.h"

namespace VeldInstaller {

void ModifyProgressView::Stop() { m_Presenter->Stop(); }

}  // namespace VeldInstaller
