// A page shown in a frame of the composite main window; it shares that window.
#pragma once

#include "HtmlView.h"

#include <winsim/sciter_event_handler.h>

#include <boost/function.hpp>

namespace GuiFramework {

class HtmlFrameView : public IView, public sciter::event_handler, public cppQuery::host, private boost::noncopyable {
 public:
  HtmlFrameView(const std::wstring& pagePath, const ViewContext& context) : context_(context), path_(pagePath) {}

  HWND GetHwnd() override { return hwnd_; }
  void SetMediaVars(const std::wstring& name, const std::wstring& value) override;
  ViewContext GetContext() override { return context_; }
  void OnShow() override {}
  void AdjustLayout() override {}
  bool OnClose() override { return true; }
  ~HtmlFrameView() override = default;

  virtual void SetHwnd(HWND hwnd) {
    hwnd_ = hwnd;
    SetHostWindow(hwnd);
  }
  virtual void BindPresenter() {}
  // Once, after the composite has loaded the frame's document and attached the handler (after
  // BindPresenter): pages bind their presenter or prepare their elements here.
  virtual void OnFrameLoaded() {}
  virtual std::wstring GetPath() { return path_; }
  virtual std::wstring GetName() { return GetPath(); }
  virtual UINT GetSubscription() { return HANDLE_MOUSE | HANDLE_KEY | HANDLE_FOCUS | HANDLE_BEHAVIOR_EVENT; }
  // The page's own handlers. A page overrides either name of the mouse, key and focus hooks:
  // the On*Event forms call the short ones by default.
  virtual bool OnEvent(HELEMENT, BEHAVIOR_EVENT_PARAMS*) { return false; }
  virtual bool OnMouse(HELEMENT, MOUSE_PARAMS*) { return false; }
  virtual bool OnKey(HELEMENT, KEY_PARAMS*) { return false; }
  virtual bool OnFocus(HELEMENT, FOCUS_PARAMS*) { return false; }
  virtual bool OnMouseEvent(HELEMENT he, MOUSE_PARAMS* params) { return OnMouse(he, params); }
  virtual bool OnKeyEvent(HELEMENT he, KEY_PARAMS* params) { return OnKey(he, params); }
  virtual bool OnFocusEvent(HELEMENT he, FOCUS_PARAMS* params) { return OnFocus(he, params); }
  virtual void SetParentComposite(Common::Invoker<HtmlView>* composite) { parent_ = composite; }
  virtual bool IsInvokeRequired() { return parent_ ? parent_->IsInvokeRequired() : false; }
  virtual void Invoke(boost::function<void()> task) {
    if (parent_) parent_->InvokeAsync(task);
  }

  const cppQuery::ElementSet& RootElements() const { return rootElements_; }

  // The kit's handler side. A page template replaces handle_event to see every behaviour event
  // before the page's OnEvent (which the default calls).
  void attached(HELEMENT he) override { rootElements_ = cppQuery::ElementSet(he); }
  void detached(HELEMENT) override { rootElements_ = cppQuery::ElementSet(); }
  bool subscription(HELEMENT, UINT& groups) override {
    groups = GetSubscription();
    return true;
  }
  bool handle_mouse(HELEMENT he, MOUSE_PARAMS& params) override { return OnMouseEvent(he, &params); }
  bool handle_key(HELEMENT he, KEY_PARAMS& params) override { return OnKeyEvent(he, &params); }
  bool handle_focus(HELEMENT he, FOCUS_PARAMS& params) override { return OnFocusEvent(he, &params); }
  bool handle_event(HELEMENT he, BEHAVIOR_EVENT_PARAMS& params) override { return OnEvent(he, &params); }

  // The kit's element procedure for this view's handler (tag: the view); an exception in a
  // handler counts as not handled.
  static BOOL SC_CALLBACK ElementProc(LPVOID tag, HELEMENT he, UINT group, LPVOID prms);

 private:
  HWND hwnd_ = nullptr;
  ViewContext context_;
  std::wstring path_;
  cppQuery::ElementSet rootElements_;
  Common::Invoker<HtmlView>* parent_ = nullptr;
};

}  // namespace GuiFramework
