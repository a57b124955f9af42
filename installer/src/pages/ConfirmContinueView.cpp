#include "ConfirmContinueView.h"

#include "StatImpl.h"

#include <winsim/strings.h>

namespace VeldInstaller {

void ConfirmContinueView::OnNo() {
  StatImpl::Instance().SetCancelEvent(winsim::ToUtf8(GetPath()) + "/#no");
  ConfirmView::OnNo();
}

}  // namespace VeldInstaller
