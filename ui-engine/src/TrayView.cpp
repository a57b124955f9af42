#include "TrayView.h"

#include "Log.h"
#include "WindowSupport.h"

#include <winsim/notifyicon.h>
#include <winsim/resources.h>

#include <boost/bind/bind.hpp>

#include <algorithm>
#include <stdexcept>

namespace GuiFramework {

namespace {
const wchar_t* const ClassName = L"GuiFramework::TrayView";

void CopyCut(WCHAR* field, size_t capacity, const std::wstring& text) {
  // As lstrcpynW: at most capacity - 1 characters and the terminator.
  size_t n = std::min(text.size(), capacity - 1);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), field);
  field[n] = L'\0';
}
}  // namespace

TrayView::TrayView(const ViewContext& context) : Common::Invoker<TrayView>(L"GuiFramework::TrayView"), context_(context) {
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  LOG_RECORD(Log::Level::Trace, L"uieg") << "constructor TrayView";
  if (context_.localizer) {
    localeConnection_ =
        context_.localizer->ConnectLocaleChanged(boost::bind(&TrayView::OnLocalize, this, boost::placeholders::_1));
    if (!context_.localizer->IsLoaded()) {
      LOG_RECORD(Log::Level::Trace, L"uieg") << "localizer init by default view storage";
      context_.localizer->Load(context_.storage);
    }
  }
  WNDCLASSEXW existing{};
  existing.cbSize = sizeof(existing);
  if (!GetClassInfoExW(context_.instance, ClassName, &existing)) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = &TrayView::WindowProc;
    wc.hInstance = context_.instance;
    wc.hIcon = context_.icon;
    wc.hCursor = context_.cursor;
    wc.hIconSm = context_.smallIcon;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = ClassName;
    RegisterClassExW(&wc);
  }
  CreateHtmlWindow();
}

TrayView::~TrayView() {
  LOG_RECORD(Log::Level::Trace, L"uieg") << "destructor TrayView";
  localeConnection_.disconnect();
  if (hwnd_ && IsWindow(hwnd_)) DestroyWindow(hwnd_);
}

void TrayView::CreateHtmlWindow() {
  HWND created = CreateWindowExW(0, ClassName, L"GuiFramework::TrayWindow", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                 context_.instance, this);
  LOG_RECORD(Log::Level::Trace, L"uieg") << "Tray window with handle = " << created;
  if (!created) {
    LOG_RECORD(Log::Level::Error, L"uieg") << "create window fail";
    throw std::runtime_error("CreateWindow fail");
  }
  hwnd_ = created;
  if (context_.localizer) {
    try {
      OnLocalize(context_.localizer->GetCurrentLocale());
    } catch (const std::exception& e) {
      LOG_RECORD(Log::Level::Warning, L"uieg") << "no current locale: " << e.what();
    }
  }
}

std::wstring TrayView::__gt_tr(const wchar_t* id, std::shared_ptr<ILocalizer> localizer) {
  if (!id || !*id) return std::wstring();
  if (localizer) {
    std::wstring t = localizer->Translate(id);
    if (localizer->HasTranslation(id, nullptr)) return t.empty() ? std::wstring(id) : t;
  }
  LOG_RECORD(Log::Level::Warning, L"uieg") << "tr failed: " << id;
  return id;
}

void TrayView::Fill(NOTIFYICONDATAW& data) {
  data = NOTIFYICONDATAW{};
  data.cbSize = sizeof(NOTIFYICONDATAW);
  data.hWnd = hwnd_;
  data.uID = 0;
  data.uCallbackMessage = WM_USER;
  data.hIcon = LoadIconW(context_.instance, MAKEINTRESOURCEW(iconId_));
}

void TrayView::NotifyIcon(DWORD message) {
  if (!shown_) return;
  NOTIFYICONDATAW data;
  Fill(data);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  CopyCut(data.szTip, 128, __gt_tr(tooltip_.c_str(), context_.localizer));
  Shell_NotifyIconW(message, &data);
}

void TrayView::ShowBalloon(const std::wstring& text, const std::wstring& title) {
  if (!shown_) return;
  ShowBalloonText(__gt_tr(text.c_str(), context_.localizer), __gt_tr(title.c_str(), context_.localizer));
}

void TrayView::ShowBalloonText(const std::wstring& text, const std::wstring& title) {
  if (!shown_) return;
  NOTIFYICONDATAW data;
  Fill(data);
  data.uFlags = NIF_INFO;
  CopyCut(data.szInfo, 128, text);
  CopyCut(data.szInfoTitle, 64, title);
  data.uTimeout = 3000;
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void TrayView::OnLocalize(std::shared_ptr<ILocale>) {
  LOG_RECORD(Log::Level::Trace, L"uieg") << "TrayView OnLocalize";
  NotifyIcon(NIM_MODIFY);
}

void TrayView::OnIconMessage(LPARAM mouseMessage) {
  if (mouseMessage == WM_RBUTTONUP) ShowMenu();
}

void TrayView::ShowMenu() {
  if (menuItems_.empty()) return;
  HMENU menu = CreatePopupMenu();
  for (size_t i = 0; i < menuItems_.size(); ++i)
    AppendMenuW(menu, 0, i + 1, __gt_tr(menuItems_[i].label.c_str(), context_.localizer).c_str());
  POINT pt{};
  GetCursorPos(&pt);
  SetForegroundWindow(hwnd_);
  int k = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd_, nullptr);
  PostMessageW(hwnd_, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (k >= 1 && static_cast<size_t>(k) <= menuItems_.size() && menuItems_[k - 1].action) menuItems_[k - 1].action();
}

LRESULT CALLBACK TrayView::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  TrayView* view = ViewOfWindow<TrayView>(hwnd, msg, lParam);
  if (!view) return DefWindowProcW(hwnd, msg, wParam, lParam);
  if (msg == WM_CREATE) view->hwnd_ = hwnd;
  return view->WndProc(msg, wParam, lParam);
}

LRESULT TrayView::WndProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  HWND hwnd = hwnd_;
  if (msg == SyncMessage()) return OnSyncMessage(), 0;
  if (msg == AsyncMessage()) return OnAsyncMessage(wParam), 0;
  if (msg == taskbarCreated_) {
    if (shown_) NotifyIcon(NIM_ADD);
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
  switch (msg) {
    case WM_CREATE:
      LockGuiLoopForWindow(hwnd, context_);
      return 0;
    case WM_DESTROY:
      UnlockGuiLoopForWindow(hwnd, context_);
      hwnd_ = nullptr;
      return 0;
    case WM_CLOSE:
      NotifyIcon(NIM_DELETE);
      DestroyWindow(hwnd);
      return 0;
    case WM_USER:
      OnIconMessage(lParam);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

}  // namespace GuiFramework
