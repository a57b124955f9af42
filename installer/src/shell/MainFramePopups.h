// The modal popups of the installer. Each runs on the calling thread over the main window (the
// pages there dimmed) and returns when the popup has closed.
#pragma once

#include <cstdint>
#include <string>

namespace VeldInstaller {

// Answers: IDYES 6, IDNO 7, IDCLOSE 8; -1 when no button answered.
int ShowExitSetupPopup();
int ShowContinueInstallingPopup();
// Owned by the balloon when one is up.
int ShowContinueInBackgroundPopup();
int ShowContinueRemovingPopup();
int ShowContinueModifyingPopup();
int ShowContinueRepairingPopup();
// The product did not close in its time: 12 close it by force, 2 leave it; -1 without an answer.
// Any thread: the question is asked on the main window's thread, the caller waits for it.
int ShowForceClosePopup();
void ShowCommonErrorPopupBase(const std::wstring& message, bool fitToOwner);
// Shown once per process; -1 (and nothing shown) for every later call.
int ShowInstallationFatalErrorPopup(const std::string& detail, int64_t code);
// Dims (or lights again) the pages of the main window while a popup is up.
void SetMainFrameOverlay(bool on);

}  // namespace VeldInstaller
