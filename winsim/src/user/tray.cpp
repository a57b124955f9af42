// Registered window messages and the taskbar's notification area.
#include "user/internal.h"

#include "winsim/errors.h"
#include "winsim/notifyicon.h"
#include "winsim/strings.h"

#include <algorithm>

namespace winsim::user {
namespace {

// Gives each registered message name a stable number and keeps the list of notification icons,
// each entry identified by window and id. Shell_NotifyIconW edits the list, and clicks and
// balloons travel back as the callback message stored in the entry, posted to the icon's window.
// TableLock() guards both containers, and posting is done after the icon list's lock scope has
// closed. The containers are heap objects that are not freed, so they outlast static destruction.
std::map<std::wstring, UINT>& Registered() {
  static auto* m = new std::map<std::wstring, UINT>;
  return *m;
}

std::vector<TrayIcon>& Icons() {
  static auto* v = new std::vector<TrayIcon>;
  return *v;
}

// Stops at the terminator or at capacity, so an array filled to its last slot without a terminator
// is not read past its end.
std::wstring Field(const WCHAR* s, size_t capacity) {
  size_t n = 0;
  while (n < capacity && s[n]) ++n;
  return std::wstring(s, n);
}

}  // namespace

std::vector<TrayIcon> TrayIcons() {
  // The caller gets a copy made under the lock and can walk it while other threads change the
  // list.
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  return Icons();
}

void DropTrayIcons(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto& v = Icons();
  v.erase(std::remove_if(v.begin(), v.end(), [&](const TrayIcon& i) { return i.hwnd == hwnd; }), v.end());
}

void SimulateTaskbarRestart() {
  {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    Icons().clear();
  }
  // Posted after the list is emptied, so a program that answers by adding its icon again does not
  // meet its old entry.
  PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
}

bool ClickTrayIcon(HWND hwnd, UINT id, bool rightButton) {
  TrayIcon icon;
  {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    // With a null hwnd both tests pass for any entry: the first icon in the list is taken and id
    // is ignored.
    auto it = std::find_if(Icons().begin(), Icons().end(),
                           [&](const TrayIcon& i) { return (!hwnd || i.hwnd == hwnd) && (!hwnd || i.id == id); });
    if (it == Icons().end()) return false;
    icon = *it;
  }
  // An icon without a callback message still counts as clicked, but nothing is posted.
  if (!icon.callbackMessage) return true;
  UINT down = rightButton ? WM_RBUTTONDOWN : WM_LBUTTONDOWN, up = rightButton ? WM_RBUTTONUP : WM_LBUTTONUP;
  PostMessageW(icon.hwnd, icon.callbackMessage, icon.id, down);
  PostMessageW(icon.hwnd, icon.callbackMessage, icon.id, up);
  return true;
}

}  // namespace winsim::user

using namespace winsim::user;

UINT RegisterWindowMessageW(LPCWSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  // Names that differ only in case share one number.
  std::wstring key = winsim::FoldCase(std::wstring(name));
  auto it = Registered().find(key);
  if (it != Registered().end()) return it->second;
  // Entries are not removed, so the map size gives the next free number: the third name gets
  // 0xC002.
  UINT id = 0xC000 + static_cast<UINT>(Registered().size());
  if (id > 0xFFFF) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  Registered()[key] = id;
  return id;
}

BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data) {
  if (!data || !IsWindow(data->hWnd)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  UINT callback = 0;
  bool balloon = false;
  {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    auto& icons = Icons();
    auto it = std::find_if(icons.begin(), icons.end(),
                           [&](const TrayIcon& i) { return i.hwnd == data->hWnd && i.id == data->uID; });
    switch (message) {
      case NIM_ADD:
        if (it != icons.end()) return FALSE;
        it = icons.insert(icons.end(), TrayIcon{});
        it->hwnd = data->hWnd;
        it->id = data->uID;
        break;
      case NIM_MODIFY:
        if (it == icons.end()) return FALSE;
        break;
      case NIM_DELETE:
        if (it == icons.end()) return FALSE;
        icons.erase(it);
        return TRUE;
      case NIM_SETFOCUS:
      case NIM_SETVERSION:
        return it != icons.end();
      default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only flagged fields are written, so NIM_MODIFY leaves the others as they were.
    if (data->uFlags & NIF_MESSAGE) it->callbackMessage = data->uCallbackMessage;
    if (data->uFlags & NIF_ICON) it->icon = data->hIcon;
    if (data->uFlags & NIF_TIP) it->tip = Field(data->szTip, 128);
    if (data->uFlags & NIF_INFO) {
      it->balloonText = Field(data->szInfo, 256);
      it->balloonTitle = Field(data->szInfoTitle, 64);
      it->balloonTimeout = data->uTimeout;
      it->balloonFlags = data->dwInfoFlags;
      // Empty text replaces the stored balloon but is neither counted nor announced.
      if (!it->balloonText.empty()) {
        ++it->balloons;
        balloon = true;
      }
    }
    callback = it->callbackMessage;
  }
  if (balloon && callback) PostMessageW(data->hWnd, callback, data->uID, NIN_BALLOONSHOW);
  return TRUE;
}
