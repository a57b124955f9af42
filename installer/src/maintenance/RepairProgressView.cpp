#include "RepairProgressView.h"

namespace VeldInstaller {

void RepairProgressView::Stop() { m_Presenter->Stop(); }

}  // namespace VeldInstaller
