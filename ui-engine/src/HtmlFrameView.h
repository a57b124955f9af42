// A page shown in a frame of the composite main window; it shares that window.
#pragma once

#include "HtmlView.h"

#include <boost/function.hpp>

namespace GuiFramework {

class HtmlFrameView : public IView, public cppQuery::host, private boost::noncopyable {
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
  virtual std::wstring GetPath() { return path_; }
  virtual std::wstring GetName() { return GetPath(); }
  virtual UINT GetSubscription() { return HANDLE_MOUSE | HANDLE_KEY | HANDLE_FOCUS | HANDLE_BEHAVIOR_EVENT; }
  virtual bool OnEvent(HELEMENT, BEHAVIOR_EVENT_PARAMS*) { return false; }
  virtual bool OnMouse(HELEMENT, MOUSE_PARAMS*) { return false; }
  virtual bool OnKey(HELEMENT, KEY_PARAMS*) { return false; }
  virtual bool OnFocus(HELEMENT, FOCUS_PARAMS*) { return false; }
  virtual void SetParentComposite(Common::Invoker<HtmlView>* composite) { parent_ = composite; }
  virtual bool IsInvokeRequired() { return parent_ ? parent_->IsInvokeRequired() : false; }
  virtual void Invoke(boost::function<void()> task) {
    if (parent_) parent_->InvokeAsync(task);
  }

  const cppQuery::ElementSet& RootElements() const { return rootElements_; }

  // The kit's element procedure for this view's handler.
  static BOOL SC_CALLBACK ElementProc(LPVOID tag, HELEMENT he, UINT group, LPVOID prms);

 private:
  HWND hwnd_ = nullptr;
  ViewContext context_;
  std::wstring path_;
  cppQuery::ElementSet rootElements_;
  Common::Invoker<HtmlView>* parent_ = nullptr;
};

}  // namespace GuiFramework
