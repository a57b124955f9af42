// The product's Windows integration that the installer makes itself rather than its packages:
// the desktop and Quick Launch shortcuts with their records, the product's file association,
// the start of the installed application and the choices applied after an installation.
#pragma once

#include <winsim/base.h>

#include <string>

namespace WinCommon {
class OSVersion;
}

// "tarn.exe": the product word lower-cased, then ".exe".
std::wstring GetAppExeName();
// "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarn PDF Desktop 14", relative to HKLM.
std::wstring GetUninstallRegistryKey();

// One shell link to target at link; arguments may be null. 2 when the target does not exist.
HRESULT CreateShortcut(const std::wstring& target, const std::wstring& link, const wchar_t* arguments);
void CreateDesktopShortcut();
void CreateQuickLaunchShortcut();
void RemoveDesktopShortcut();
void RemoveQuickLaunchShortCut();
// Rebuilds, from the current install folder, the shortcuts whose records exist.
void CreateShortcutsFromRegistry();
// Takes the product's ProgID away and tells the shell.
void UnSetApplicationAsDefault();
void UnregisterProgId(const std::wstring& progId, const WinCommon::OSVersion& os);

// Starts the installed application with the signed-in user's rights and reports it to analytics.
void RunApplication();
// Shortcuts, the application's start and the thank-you page as the run's options say; once per process.
void ExecDefaultSettings();
// "EstimatedSize" of the uninstall entry, in kilobytes.
void SetEstimatedSizeOfApp();
// Stops the product's "Creator" service when it runs; never fails.
void StopCreatorService();
