#include "InstallerTrayView.h"

#include "IMainFarme.h"
#include "ViewHolderImpl.h"

#include <winsim/notifyicon.h>
#include <winsim/winuser.h>

namespace VeldInstaller {

void InstallerTrayView::OnTrayMessage(LPARAM mouseMessage) {
  // The right button included, nothing else acts: the tray has no menu of its own.
  if (mouseMessage != WM_LBUTTONDOWN) return;
  auto frame = ViewHolderImpl::Instance().GetMainFrame();
  if (!frame) return;
  if (trayTest_) {
    // The test's icon has done its work once the window is back: it goes with it.
    Restore();
    return;
  }
  HWND balloon = frame->GetBalloonHwnd();
  if (balloon && IsWindow(balloon)) {
    SetForegroundWindow(balloon);
    return;
  }
  frame->ShowBalloon(Balloon_t::Progress);
}

void InstallerTrayView::Restore() {
  NotifyIcon(NIM_DELETE);
  SetShown(false);
  trayTest_ = false;
  if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) frame->Show(true);
}

}  // namespace VeldInstaller
