// The common error popup of the installer.
#pragma once

#include <string>

namespace VeldInstaller {

// Shows the message modally and returns when the user has closed it.
void ShowCommonErrorPopup(const std::wstring& message, bool fitToOwner, bool hideMinimize);

}  // namespace VeldInstaller
