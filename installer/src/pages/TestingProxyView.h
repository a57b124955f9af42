// "ui/popup-testing.htm": whether the download server can be reached with the current connection
// settings.
#pragma once

#include "BaseHtmlView.h"
#include "ITestingProxyView.h"

#include <boost/signals2.hpp>

namespace VeldInstaller {

class TestingProxyView : public ITestingProxyView, public BaseHtmlView {
 public:
  TestingProxyView(const std::wstring& pagePath, const GuiFramework::ViewContext& context);
  ~TestingProxyView() override;

  void SetCloseCallback(const std::function<void()>& callback) override { close_.connect(callback); }
  void SetShowCallback(const std::function<void()>& callback) override { shown_.connect(callback); }
  void Close() override { BaseHtmlView::Close(); }
  void ShowResult(const std::wstring& message, bool success) override;
  void OnShow() override;
  bool HandleEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;

 private:
  boost::signals2::signal<void()> close_, shown_;
  std::wstring path_;
};

}  // namespace VeldInstaller
