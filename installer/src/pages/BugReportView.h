// "ui/critical-error-popup.htm": after a crash, send a report with what the user was doing, or
// drop the crash dump.
#pragma once

#include "BaseHtmlView.h"
#include "IBugReportView.h"

namespace VeldInstaller {

class BugReportView : public IBugReportView, public BaseHtmlView {
 public:
  BugReportView(const std::wstring& pagePath, const GuiFramework::ViewContext& context);

  boost::signals2::connection ConnectSend(const std::function<void(const std::wstring&)>& callback) override {
    return send_.connect(callback);
  }
  boost::signals2::connection ConnectDontSend(const std::function<void()>& callback) override {
    return dontSend_.connect(callback);
  }
  // Sends the analytics document and waits for it, then closes the popup.
  void Close() override;
  bool HandleEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;
  // Told once the popup's dialog has been made and shown.
  void SetOpened(std::function<void()> opened) { opened_ = std::move(opened); }
  void OnDialogInit() override {
    if (opened_) opened_();
  }

 private:
  boost::signals2::signal<void(const std::wstring&)> send_;
  boost::signals2::signal<void()> dontSend_;
  std::wstring path_;
  std::function<void()> opened_;
};

}  // namespace VeldInstaller
