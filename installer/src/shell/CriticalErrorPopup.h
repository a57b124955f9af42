// The crash report form of a run whose user interface is up.
#pragma once

#include <functional>

namespace VeldInstaller {

// True when the view holder exists and has its main window, so that the form can be shown.
bool CanShowCriticalErrorPopup();
// Shows "ui/critical-error-popup.htm" modally without an owner and returns when it has closed;
// what the user chose has been done by then. opened runs once the form is made and shown.
void ShowCriticalErrorPopup(const std::function<void()>& opened);

}  // namespace VeldInstaller
