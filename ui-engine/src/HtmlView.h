// A top-level window whose client area is one HTML document.
#pragma once

#include "IHtmlLocalizer.h"
#include "IHtmlViewStrategy.h"
#include "IView.h"
#include "Invoker.h"
#include "cppQuery.h"

#include <boost/noncopyable.hpp>
#include <boost/signals2/connection.hpp>

#include <memory>
#include <string>
#include <vector>

namespace GuiFramework {

// The window's DOM event operations; the element procedure dispatches the kit's groups to them.
template <class T>
class HtmlEventHandler {
 public:
  virtual ~HtmlEventHandler() = default;
  virtual void Detached(HELEMENT) {}
  virtual void Attached(HELEMENT) {}
  virtual HtmlEventHandler* GetEventHandler() { return this; }
  virtual bool HandleMouse(HELEMENT, MOUSE_PARAMS*) { return false; }
  virtual bool HandleKey(HELEMENT, KEY_PARAMS*) { return false; }
  virtual bool HandleFocus(HELEMENT, FOCUS_PARAMS*) { return false; }
  virtual bool HandleTimer(HELEMENT, TIMER_PARAMS*) { return false; }
  virtual void HandleSize(HELEMENT) {}
  virtual bool HandleScroll(HELEMENT, LPVOID) { return false; }
  virtual bool HandleDraw(HELEMENT, LPVOID) { return false; }
  virtual bool HandleMethod(HELEMENT, METHOD_PARAMS*) { return false; }
  virtual bool HandleAppMethodCall(HELEMENT, METHOD_PARAMS*) { return false; }
  virtual bool HandleEvent(HELEMENT, BEHAVIOR_EVENT_PARAMS*) { return false; }
  virtual bool HandleDataArrived(HELEMENT, LPVOID) { return false; }
  virtual bool HandleGesture(HELEMENT, LPVOID) { return false; }
  virtual bool HandleExchange(HELEMENT, LPVOID) { return false; }
  virtual bool HandleScriptingCall(HELEMENT, LPVOID) { return false; }
  virtual bool HandleSubscription(HELEMENT, UINT*) { return false; }

  static BOOL SC_CALLBACK ElementProc(LPVOID tag, HELEMENT he, UINT group, LPVOID prms) {
    auto* self = static_cast<HtmlEventHandler*>(static_cast<T*>(tag));
    try {
      switch (group) {
        case HANDLE_INITIALIZATION:
          if (static_cast<INITIALIZATION_PARAMS*>(prms)->cmd == BEHAVIOR_DETACH) self->Detached(he);
          else self->Attached(he);
          return TRUE;
        case HANDLE_MOUSE: return self->HandleMouse(he, static_cast<MOUSE_PARAMS*>(prms));
        case HANDLE_KEY: return self->HandleKey(he, static_cast<KEY_PARAMS*>(prms));
        case HANDLE_FOCUS: return self->HandleFocus(he, static_cast<FOCUS_PARAMS*>(prms));
        case HANDLE_TIMER: return self->HandleTimer(he, static_cast<TIMER_PARAMS*>(prms));
        case HANDLE_SIZE: self->HandleSize(he); return FALSE;
        case HANDLE_SCROLL: return self->HandleScroll(he, prms);
        case HANDLE_DRAW: return self->HandleDraw(he, prms);
        case HANDLE_METHOD_CALL: {
          auto* mp = static_cast<METHOD_PARAMS*>(prms);
          return mp->methodID == 257 ? self->HandleAppMethodCall(he, mp) : self->HandleMethod(he, mp);
        }
        case HANDLE_BEHAVIOR_EVENT: return self->HandleEvent(he, static_cast<BEHAVIOR_EVENT_PARAMS*>(prms));
        case HANDLE_DATA_ARRIVED: return self->HandleDataArrived(he, prms);
        case HANDLE_GESTURE: return self->HandleGesture(he, prms);
        case HANDLE_EXCHANGE: return self->HandleExchange(he, prms);
        case HANDLE_SCRIPTING_METHOD_CALL: return self->HandleScriptingCall(he, prms);
        case SUBSCRIPTIONS_REQUEST: return self->HandleSubscription(he, static_cast<UINT*>(prms));
        default: return FALSE;
      }
    } catch (...) {
      return FALSE;
    }
  }
};

// The kit's host notifications.
template <class T>
class HtmlNotificationHandler {
 public:
  virtual ~HtmlNotificationHandler() = default;
  virtual UINT OnLoadData(LPSCN_LOAD_DATA) { return 0; }
  virtual UINT OnDataLoaded(LPSCN_DATA_LOADED) { return 0; }
  virtual UINT OnAttachBehavior(LPSCN_ATTACH_BEHAVIOR) { return 0; }
  virtual UINT OnEngineDestroyed(LPSCITER_CALLBACK_NOTIFICATION) { return 0; }
  virtual UINT OnPostedNotification(LPSCN_POSTED_NOTIFICATION) { return 0; }
  virtual UINT OnGraphicsFailure(LPSCITER_CALLBACK_NOTIFICATION) { return 0; }

  static UINT SC_CALLBACK HostCallback(LPSCITER_CALLBACK_NOTIFICATION n, LPVOID param) {
    auto* self = static_cast<HtmlNotificationHandler*>(static_cast<T*>(param));
    try {
      switch (n->code) {
        case SC_LOAD_DATA: return self->OnLoadData(reinterpret_cast<LPSCN_LOAD_DATA>(n));
        case SC_DATA_LOADED: return self->OnDataLoaded(reinterpret_cast<LPSCN_DATA_LOADED>(n));
        case SC_ATTACH_BEHAVIOR: return self->OnAttachBehavior(reinterpret_cast<LPSCN_ATTACH_BEHAVIOR>(n));
        case SC_ENGINE_DESTROYED: return self->OnEngineDestroyed(n);
        case SC_POSTED_NOTIFICATION: return self->OnPostedNotification(reinterpret_cast<LPSCN_POSTED_NOTIFICATION>(n));
        case SC_GRAPHICS_CRITICAL_FAILURE: return self->OnGraphicsFailure(n);
        default: return 0;
      }
    } catch (...) {
      return 0;
    }
  }
};

class HtmlView : public IView,
                 public HtmlEventHandler<HtmlView>,
                 public HtmlNotificationHandler<HtmlView>,
                 public cppQuery::host,
                 public Common::Invoker<HtmlView>,
                 private boost::noncopyable {
 public:
  HtmlView(const std::wstring& pagePath, const ViewContext& context);

  HWND GetHwnd() override { return hwnd_; }
  void SetMediaVars(const std::wstring& name, const std::wstring& value) override;
  ViewContext GetContext() override { return context_; }
  void OnShow() override {}
  void AdjustLayout() override {}
  bool OnClose() override { return true; }

  ~HtmlView() override;
  virtual HWND GetParentWindow() { return GetDesktopWindow(); }
  virtual void InitializeComplete();
  virtual void AddMessageFilter(std::shared_ptr<IHtmlViewStrategy> strategy);
  virtual void OnSize(WPARAM type);
  virtual void OnDialogInit() {}
  virtual void OnDisplayChange(LPARAM) {}
  virtual void Localize();
  virtual void LocalizeElement(cppQuery::ElementSet& elements);

  void Show();
  void Close();
  void Destroy();
  void ToggleSysMenuStyle();
  void SetTitleFromDocument();
  void SetDefaultPosition();
  void SetDialogWindow(HWND dialog) { dialogWindow_ = dialog; }
  HWND GetDialogWindow() const { return dialogWindow_; }

  // The load-request answer for one address (also what the host callback does).
  UINT OnLoadData(LPSCN_LOAD_DATA request) override;
  bool HandleMouse(HELEMENT he, MOUSE_PARAMS* params) override;
  bool HandleAppMethodCall(HELEMENT he, METHOD_PARAMS* params) override;

  // Remote page addresses: refused unless the view was built to show them (never the case in
  // this program); the kit's debug mode stays off for windows that may run elevated.
  static bool IsRemoteAddress(const std::wstring& url);

 protected:
  virtual LRESULT WndProc(UINT msg, WPARAM wParam, LPARAM lParam);
  void OnLocalize(std::shared_ptr<ILocale> locale);

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  void RegisterWindowClass();
  void CreateHtmlWindow();
  std::shared_ptr<ILocale> CurrentLocaleOrNone();

  HWND hwnd_ = nullptr;
  ViewContext context_;
  std::wstring pagePath_;
  std::vector<std::shared_ptr<IHtmlViewStrategy>> messageFilters_;
  boost::signals2::scoped_connection localeConnection_;
  HWND dialogWindow_ = nullptr;
};

}  // namespace GuiFramework
