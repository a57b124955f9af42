#include "ConfirmExitView.h"

#include "StatImpl.h"

#include <winsim/strings.h>

namespace VeldInstaller {

void ConfirmExitView::OnYes() {
  StatImpl::Instance().SetCancelEvent(winsim::ToUtf8(GetPath()) + "/#yes");
  ConfirmView::OnYes();
}

}  // namespace VeldInstaller
