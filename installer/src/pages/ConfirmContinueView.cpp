#include "ConfirmContinueView.h"

#include "InstallerExitCode.h"
#include "StatImpl.h"
#include "ViewHolderImpl.h"

#include <winsim/strings.h>

namespace VeldInstaller {

void ConfirmContinueView::OnNo() {
  StatImpl::Instance().SetCancelEvent(winsim::ToUtf8(GetPath()) + "/#no");
  // The user stopped the run: unless a flow still ends it otherwise, so does the process.
  ViewHolderImpl::Instance().SetRunResult(Cancel);
  ConfirmView::OnNo();
}

}  // namespace VeldInstaller
