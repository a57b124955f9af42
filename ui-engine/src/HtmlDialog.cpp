#include "HtmlDialog.h"

#include "Log.h"

#include <cstring>

namespace GuiFramework {

namespace {
int SignedLow(LPARAM l) { return static_cast<short>(l & 0xFFFF); }
int SignedHigh(LPARAM l) { return static_cast<short>((l >> 16) & 0xFFFF); }
}  // namespace

LRESULT SendExitStrategy::FilterMessage(HWND, UINT msg, WPARAM wParam, LPARAM, bool& handled) {
  if (msg != WM_CLOSE || wParam != 0 || !TargetView) return 0;
  cppQuery::ElementSet buttons = TargetView->Select(".main-container").Find(".close-btn");
  if (buttons.Empty()) return 0;
  for (HELEMENT he : buttons.Elements()) cppQuery::ElementSet(he).PostEvent(BUTTON_CLICK, 0, he);
  handled = true;
  return 0;
}

LRESULT HtmlMoveWindowStrategy2::FilterMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
  if (msg == WM_NCHITTEST) {
    POINT pt{SignedLow(lParam), SignedHigh(lParam)};
    ScreenToClient(hwnd, &pt);
    HELEMENT he = nullptr;
    if (SciterFindElement(hwnd, pt, &he) != SCDOM_OK || !he) return 0;
    HELEMENT caption = nullptr;
    SciterSelectParent(he, "[caption-area]", 1, &caption);
    if (!caption) return 0;
    handled = true;
    return InDialog ? HTTRANSPARENT : HTCAPTION;
  }
  if (msg == WM_NCRBUTTONUP && wParam == HTCAPTION) {
    HMENU menu = GetSystemMenu(hwnd, FALSE);
    int cmd = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, SignedLow(lParam), SignedHigh(lParam),
                             0, hwnd, nullptr);
    if (cmd) SendMessageW(hwnd, WM_SYSCOMMAND, static_cast<WPARAM>(cmd), 0);
  }
  return 0;
}

void HtmlDialogImpl::DoModal() {
  HostedView->AddMessageFilter(std::make_shared<HtmlMoveWindowStrategy2>(true));
  // The template and its three empty words: no menu, the dialog class, no title.
  alignas(4) unsigned char buffer[24] = {};
  DLGTEMPLATE tpl{};
  tpl.style = TemplateStyle;
  tpl.dwExtendedStyle = TemplateExStyle;
  std::memcpy(buffer, &tpl, sizeof(tpl));
  HWND owner = OwnerView ? OwnerView->GetHwnd() : HostedView->GetParentWindow();
  DialogBoxIndirectParamW(HostedView->GetContext().instance, reinterpret_cast<LPCDLGTEMPLATEW>(buffer), owner,
                          &HtmlDialogImpl::DialogEntry, reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK HtmlDialogImpl::DialogEntry(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  HtmlDialogImpl* self = nullptr;
  if (msg == WM_INITDIALOG) {
    self = reinterpret_cast<HtmlDialogImpl*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->dialog_ = hwnd;
    self->HostedView->SetDialogWindow(hwnd);
  } else {
    self = reinterpret_cast<HtmlDialogImpl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  }
  if (!self) return FALSE;
  return self->DialogProc(msg, wParam, lParam);
}

INT_PTR HtmlDialogImpl::DialogProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_INITDIALOG:
      OnInitDialog();
      return TRUE;
    case WM_CLOSE:
      SendMessageW(HostedView->GetHwnd(), WM_CLOSE, 0, 0);
      return TRUE;
    case WM_COMMAND:
      // Escape, through the dialog manager: the popup is closed from the keyboard, without a
      // choice, as its window's close does.
      if (LOWORD(wParam) != IDCANCEL) return FALSE;
      SendMessageW(dialog_, WM_CLOSE, 0, 0);
      return TRUE;
    case WM_ERASEBKGND:
      return TRUE;
    case WM_NCHITTEST:
      SetWindowLongPtrW(dialog_, DWLP_MSGRESULT, HTCAPTION);
      return TRUE;
    case WM_PARENTNOTIFY:
      if (wParam == WM_DESTROY) {  // the hosted view is gone; other child events keep it open
        EndDialog(dialog_, 0);
        return TRUE;
      }
      return FALSE;
    case WM_DISPLAYCHANGE:
      if (HostedView) HostedView->OnDisplayChange(lParam);
      return TRUE;
    default:
      return FALSE;
  }
}

void HtmlDialogImpl::OnInitDialog() {
  HWND view = HostedView->GetHwnd();
  SetParent(view, dialog_);
  SetWindowLongW(view, GWL_STYLE, 0x56000000);
  int w = static_cast<int>(SciterGetMinWidth(view));
  int h = static_cast<int>(SciterGetMinHeight(view, static_cast<UINT>(w)));
  SetWindowPos(dialog_, nullptr, 0, 0, w, h, SWP_NOZORDER);
  SetWindowPos(view, nullptr, 0, 0, w, h, SWP_NOZORDER);
  CenterWindow();
  HostedView->Show();
  HostedView->OnDialogInit();
}

void HtmlDialogImpl::CenterWindow() {
  RECT self{};
  GetWindowRect(dialog_, &self);
  int W = self.right - self.left, H = self.bottom - self.top;
  HWND owner = GetWindow(dialog_, GW_OWNER);
  auto workArea = [](HWND hwnd) {
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info);
    return info.rcWork;
  };
  RECT centre{}, bound{};
  LONG style = owner ? GetWindowLongW(owner, GWL_STYLE) : 0;
  if (owner && (style & WS_VISIBLE) && !(style & WS_MINIMIZE)) {
    GetWindowRect(owner, &centre);
    bound = workArea(owner);
  } else {
    centre = bound = workArea(dialog_);
  }
  int x = (centre.left + centre.right) / 2 - W / 2;
  if (x + W > bound.right) x = bound.right - W;
  int y = (centre.top + centre.bottom) / 2 - H / 2;
  if (y + H > bound.bottom) y = bound.bottom - H;
  if (x < bound.left) x = bound.left;
  if (y < bound.top) y = bound.top;
  SetWindowPos(dialog_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace GuiFramework
