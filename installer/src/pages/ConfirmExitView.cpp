#include "ConfirmExitView.h"

#include "InstallerExitCode.h"
#include "StatImpl.h"
#include "ViewHolderImpl.h"

#include <winsim/strings.h>

namespace VeldInstaller {

void ConfirmExitView::OnYes() {
  StatImpl::Instance().SetCancelEvent(winsim::ToUtf8(GetPath()) + "/#yes");
  // The user stopped the run: unless a flow still ends it otherwise, so does the process.
  ViewHolderImpl::Instance().SetRunResult(Cancel);
  ConfirmView::OnYes();
}

}  // namespace VeldInstaller
