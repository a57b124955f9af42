// "ui/popup-force-close.htm": the product application did not close by itself; close it by force
// (its unsaved work is lost) or leave it running.
#pragma once

#include "BaseHtmlView.h"
#include "IForceCloseView.h"

namespace VeldInstaller {

class ForceCloseView : public IForceCloseView, public BaseHtmlView {
 public:
  ForceCloseView(const std::wstring& pagePath, const GuiFramework::ViewContext& context);

  boost::signals2::connection ConnectClose(const Callback& callback) override { return close_.connect(callback); }
  boost::signals2::connection ConnectCancel(const Callback& callback) override { return cancel_.connect(callback); }
  boost::signals2::connection ConnectForceClose(const Callback& callback) override {
    return forceClose_.connect(callback);
  }
  void Close() override { BaseHtmlView::Close(); }
  void OnShow() override { PlaceOverOwner(); }
  bool HandleEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;

 private:
  boost::signals2::signal<void()> close_, cancel_, forceClose_;
  std::wstring path_;
};

}  // namespace VeldInstaller
