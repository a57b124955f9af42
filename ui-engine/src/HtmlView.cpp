#include "HtmlView.h"

#include "Log.h"
#include "WindowSupport.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/bind/bind.hpp>

#include <algorithm>
#include <stdexcept>

namespace GuiFramework {

namespace {
const wchar_t* const ClassName = L"GuiFramework::HtmlView";
const wchar_t* const BaseUrl = L"app://base/";

void ReplaceAll(std::wstring& s, const std::wstring& from) {
  for (size_t pos; (pos = s.find(from)) != std::wstring::npos;) s.erase(pos, from.size());
}
}  // namespace

bool HtmlView::IsRemoteAddress(const std::wstring& url) {
  return boost::istarts_with(url, L"http://") || boost::istarts_with(url, L"https://");
}

HtmlView::HtmlView(const std::wstring& pagePath, const ViewContext& context)
    : Common::Invoker<HtmlView>(L"GuiFramework::HtmlView"), context_(context), pagePath_(pagePath) {
  LOG_RECORD(Log::Level::Trace, L"uieg") << "constructor HtmlView";
  if (context_.localizer) {
    localeConnection_ = context_.localizer->ConnectLocaleChanged(
        boost::bind(&HtmlView::OnLocalize, this, boost::placeholders::_1));
    if (!context_.localizer->IsLoaded()) {
      LOG_RECORD(Log::Level::Trace, L"uieg") << "localizer init by default view storage";
      context_.localizer->Load(context_.storage);
    }
  }
  RegisterWindowClass();
  CreateHtmlWindow();
}

HtmlView::~HtmlView() {
  LOG_RECORD(Log::Level::Trace, L"uieg") << "destructor HtmlView";
  localeConnection_.disconnect();
  Destroy();
}

void HtmlView::RegisterWindowClass() {
  WNDCLASSEXW existing{};
  existing.cbSize = sizeof(existing);
  if (GetClassInfoExW(context_.instance, ClassName, &existing)) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = &HtmlView::WindowProc;
  wc.hInstance = context_.instance;
  wc.hIcon = context_.icon;
  wc.hCursor = context_.cursor;
  wc.hIconSm = context_.smallIcon;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  wc.lpszClassName = ClassName;
  RegisterClassExW(&wc);
}

void HtmlView::CreateHtmlWindow() {
  HWND created = CreateWindowExW(0, ClassName, L"SciterViewTitle", 0x860F0000, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0,
                                 nullptr, nullptr, context_.instance, this);
  LOG_RECORD(Log::Level::Trace, L"uieg") << "Window with path " << pagePath_ << " handle = " << created;
  if (!created) {
    LOG_RECORD(Log::Level::Error, L"uieg") << "create window fail";
    throw std::runtime_error("CreateWindow fail");
  }
  hwnd_ = created;
  SciterSetCallback(hwnd_, &HtmlNotificationHandler<HtmlView>::HostCallback, this);
  SciterWindowAttachEventHandler(hwnd_, &HtmlEventHandler<HtmlView>::ElementProc, this, HANDLE_ALL);
  SetHostWindow(hwnd_);
  if (GetWindowLongW(hwnd_, GWL_EXSTYLE) & WS_EX_LAYERED) SciterSetOption(hwnd_, SCITER_ALPHA_WINDOW, 1);
  // The installer's windows may run elevated: no inspector hooks in them.
  SciterSetOption(hwnd_, SCITER_SET_DEBUG_MODE, 0);

  if (IsRemoteAddress(pagePath_)) {
    LOG_RECORD(Log::Level::Error, L"uieg") << "remote page refused: " << pagePath_;
  } else {
    auto item = context_.storage ? context_.storage->Load(pagePath_) : nullptr;
    const uint8_t* data = item ? item->GetData() : nullptr;
    UINT size = item ? item->GetSize() : 0;
    std::wstring base = BaseUrl + pagePath_;
    static const uint8_t empty = 0;
    SciterLoadHtml(hwnd_, data ? data : &empty, size, base.c_str());
  }
  SetDefaultPosition();
  SetTitleFromDocument();
  if (context_.localizer) OnLocalize(CurrentLocaleOrNone());
}

std::shared_ptr<ILocale> HtmlView::CurrentLocaleOrNone() {
  // A damaged locale table leaves no current locale; the window then shows its ids.
  try {
    return context_.localizer->GetCurrentLocale();
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Warning, L"uieg") << "no current locale: " << e.what();
    return nullptr;
  }
}

void HtmlView::InitializeComplete() {
  LOG_RECORD(Log::Level::Trace, L"uieg") << "HtmlView InitializeComplete";
  SciterUpdateWindow(hwnd_);
  for (auto& filter : messageFilters_) filter->Attach(hwnd_);
  ShowWindow(hwnd_, SW_SHOW);
  UpdateWindow(hwnd_);
}

void HtmlView::Show() {
  LOG_RECORD(Log::Level::Trace, L"uieg") << "HtmlView Show";
  SciterUpdateWindow(hwnd_);
  ShowWindow(hwnd_, SW_SHOW);
  UpdateWindow(hwnd_);
  OnShow();
}

void HtmlView::Close() {
  LOG_RECORD(Log::Level::Trace, L"uieg") << "HtmlView Close";
  PostMessageW(hwnd_, WM_CLOSE, 0, 0);
}

void HtmlView::Destroy() {
  LOG_RECORD(Log::Level::Trace, L"uieg") << "HtmlView Destroy";
  if (hwnd_ && IsWindow(hwnd_)) DestroyWindow(hwnd_);
}

void HtmlView::ToggleSysMenuStyle() {
  LONG style = GetWindowLongW(hwnd_, GWL_STYLE);
  SetWindowLongW(hwnd_, GWL_STYLE, style ^ WS_SYSMENU);
}

void HtmlView::SetTitleFromDocument() {
  cppQuery::ElementSet title = Select("title");
  if (title.Empty()) return;
  std::wstring text = title.GetText();
  if (!text.empty()) SetWindowTextW(hwnd_, text.c_str());
}

void HtmlView::SetDefaultPosition() {
  int w = static_cast<int>(SciterGetMinWidth(hwnd_));
  int h = static_cast<int>(SciterGetMinHeight(hwnd_, static_cast<UINT>(w)));
  RECT area{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  // Centred in the work area itself, so a taskbar at the left or top does not push it aside.
  int x = area.left + (area.right - area.left - w) / 2;
  int y = area.top + (area.bottom - area.top - h) / 2;
  LOG_RECORD(Log::Level::Trace, L"uieg") << "SetWindowPos(" << hwnd_ << ", 0, " << x << ", " << y << ", " << w << ", "
                                         << h << ");";
  SetWindowPos(hwnd_, nullptr, x, y, w, h, SWP_NOZORDER);
}

void HtmlView::AddMessageFilter(std::shared_ptr<IHtmlViewStrategy> strategy) {
  messageFilters_.push_back(strategy);
  std::stable_sort(messageFilters_.begin(), messageFilters_.end(),
                   [](const auto& a, const auto& b) { return a->GetPriority() > b->GetPriority(); });
  strategy->Attach(hwnd_);
}

void HtmlView::OnSize(WPARAM type) { LOG_RECORD(Log::Level::Trace, L"uieg") << "type:" << type; }

void HtmlView::Localize() {
  if (context_.localizer) OnLocalize(CurrentLocaleOrNone());
}

void HtmlView::LocalizeElement(cppQuery::ElementSet& elements) {
  if (!context_.localizer || !context_.htmlLocalizer) return;
  auto locale = CurrentLocaleOrNone();
  if (locale) context_.htmlLocalizer->LocalizeElements(locale, *this, elements);
}

void HtmlView::OnLocalize(std::shared_ptr<ILocale> locale) {
  LOG_RECORD(Log::Level::Trace, L"uieg") << "HtmlView OnLocalize";
  if (context_.htmlLocalizer && locale && hwnd_) context_.htmlLocalizer->Localize(locale, *this);
}

void HtmlView::SetMediaVars(const std::wstring& name, const std::wstring& value) {
  SetWindowMediaVar(hwnd_, name, value);
}

bool HtmlView::HandleMouse(HELEMENT he, MOUSE_PARAMS* params) {
  for (auto& filter : messageFilters_)
    if (filter->HandleMouse(hwnd_, he, params)) return true;
  return false;
}

bool HtmlView::HandleAppMethodCall(HELEMENT he, METHOD_PARAMS* params) {
  if (context_.localizer && context_.htmlLocalizer)
    return context_.htmlLocalizer->HandleMethodCall(context_.localizer, he, params);
  return false;
}

UINT HtmlView::OnLoadData(LPSCN_LOAD_DATA request) {
  if (!request->uri || !*request->uri) return LOAD_DISCARD;
  std::wstring url = request->uri;
  if (IsRemoteAddress(url)) {
    // Nothing from the network enters the installer's windows.
    LOG_RECORD(Log::Level::Warning, L"uieg") << "remote resource refused: " << url;
    return LOAD_DISCARD;
  }
  if (boost::istarts_with(url, L"sciter:")) return LOAD_OK;
  std::wstring fileId = url;
  ReplaceAll(fileId, L"app://base/.");
  ReplaceAll(fileId, L"app://base/");
  auto item = context_.storage ? context_.storage->Load(fileId) : nullptr;
  const uint8_t* data = item ? item->GetData() : nullptr;
  UINT size = item ? item->GetSize() : 0;
  SciterDataReady(hwnd_, request->uri, data, size);
  if (size != 0) return LOAD_DISCARD;
  LOG_RECORD(Log::Level::Warning, L"uieg") << "empty file";
  return LOAD_OK;
}

LRESULT CALLBACK HtmlView::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  HtmlView* view = ViewOfWindow<HtmlView>(hwnd, msg, lParam);
  if (!view) return DefWindowProcW(hwnd, msg, wParam, lParam);
  if (msg == WM_CREATE) view->hwnd_ = hwnd;
  return view->WndProc(msg, wParam, lParam);
}

LRESULT HtmlView::WndProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!hwnd_) {
    // WM_NCDESTROY is the last message of every window, sent after WM_DESTROY: the normal end.
    if (msg == WM_NCDESTROY) return 0;
    LOG_RECORD(Log::Level::Warning, L"uieg") << "wnd proc call for destroyed window";
    return 0;
  }
  if (msg == SyncMessage()) {
    OnSyncMessage();
    return 0;
  }
  if (msg == AsyncMessage()) {
    OnAsyncMessage(wParam);
    return 0;
  }
  HWND hwnd = hwnd_;
  BOOL kitHandled = FALSE;
  LRESULT kitResult = SciterProcND(hwnd, msg, wParam, lParam, &kitHandled);
  for (auto& filter : messageFilters_) {
    bool handled = false;
    LRESULT r = filter->FilterMessage(hwnd, msg, wParam, lParam, handled);
    if (handled) return r;
  }
  if (kitHandled) return kitResult;
  switch (msg) {
    case WM_CREATE:
      LockGuiLoopForWindow(hwnd, context_);
      return 0;
    case WM_DESTROY:
      UnlockGuiLoopForWindow(hwnd, context_);
      hwnd_ = nullptr;
      return 0;
    case WM_SIZE:
      OnSize(wParam);
      return 0;
    case WM_CLOSE:
      if (OnClose()) Destroy();
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_NCCALCSIZE:
    case WM_NCPAINT:
      return 0;
    case WM_NCACTIVATE:
      return wParam == 0 ? 1 : 0;
    default:
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

}  // namespace GuiFramework
