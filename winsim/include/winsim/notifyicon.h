// The taskbar notification area: icons, tooltips and balloons of the simulated shell.
// Headless: the icons live in the process and the automation channel lists and clicks them.
#pragma once

#include "winsim/winuser.h"

#include <string>
#include <vector>

#define NIM_ADD 0x00000000
#define NIM_MODIFY 0x00000001
#define NIM_DELETE 0x00000002
#define NIM_SETFOCUS 0x00000003
#define NIM_SETVERSION 0x00000004

#define NIF_MESSAGE 0x00000001
#define NIF_ICON 0x00000002
#define NIF_TIP 0x00000004
#define NIF_STATE 0x00000008
#define NIF_INFO 0x00000010
#define NIF_GUID 0x00000020
#define NIF_SHOWTIP 0x00000080

#define NIIF_NONE 0x00000000
#define NIIF_INFO 0x00000001
#define NIIF_WARNING 0x00000002
#define NIIF_ERROR 0x00000003

// Balloon notifications to the icon's callback message (lParam).
#define NIN_BALLOONSHOW (WM_USER + 2)
#define NIN_BALLOONHIDE (WM_USER + 3)
#define NIN_BALLOONTIMEOUT (WM_USER + 4)
#define NIN_BALLOONUSERCLICK (WM_USER + 5)

typedef struct _NOTIFYICONDATAW {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  WCHAR szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  WCHAR szInfo[256];
  union {
    UINT uTimeout;
    UINT uVersion;
  };
  WCHAR szInfoTitle[64];
  DWORD dwInfoFlags;
  GUID guidItem;
  HICON hBalloonIcon;
} NOTIFYICONDATAW, *PNOTIFYICONDATAW;

// NIM_ADD of an icon that exists, or NIM_MODIFY / NIM_DELETE of one that does not, fails.
// Icons are keyed by window and uID. A balloon (NIF_INFO with text) is kept as the icon's
// last balloon and sends NIN_BALLOONSHOW to the callback message.
BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data);

namespace winsim::user {

// One icon of the notification area as the shell keeps it.
struct TrayIcon {
  HWND hwnd = nullptr;
  UINT id = 0;
  UINT callbackMessage = 0;
  HICON icon = nullptr;
  std::wstring tip;
  std::wstring balloonText;
  std::wstring balloonTitle;
  UINT balloonTimeout = 0;
  DWORD balloonFlags = 0;
  int balloons = 0;  // balloons shown so far
};
std::vector<TrayIcon> TrayIcons();

// The shell restarted: the icons are gone and every top-level window of the process is posted
// the registered message "TaskbarCreated" (winsim tray restart does it for every process).
void SimulateTaskbarRestart();

// A mouse action on an icon: its callback message with wParam = uID and lParam = the mouse
// message (WM_LBUTTONDOWN then WM_LBUTTONUP for a left click, WM_RBUTTONDOWN then WM_RBUTTONUP
// for a right click), posted to the icon's window. False when there is no such icon.
bool ClickTrayIcon(HWND hwnd, UINT id, bool rightButton);

}  // namespace winsim::user
