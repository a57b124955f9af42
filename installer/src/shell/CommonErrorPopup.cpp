#include "CommonErrorPopup.h"

#include "Log.h"

#include <winsim/windows.h>

namespace VeldInstaller {

void ShowCommonErrorPopup(const std::wstring& message, bool, bool) {
  // The HTML popup comes with the main window's popups; until then the same text is shown in
  // the system's message box, which blocks the same way.
  MessageBoxW(nullptr, message.c_str(), L"Tarn PDF Desktop 14", MB_OK | MB_ICONERROR);
  LOG_RECORD(Log::Level::Debug, L"inst") << L"Error popup closed";
}

}  // namespace VeldInstaller
