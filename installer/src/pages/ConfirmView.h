// The question popups: ".close-btn"/"#close", "#yes" and "#no" each fire the presenter's callback.
#pragma once

#include "BaseHtmlView.h"
#include "IConfirmView.h"

#include <string>

namespace VeldInstaller {

class ConfirmView : public IConfirmView, public BaseHtmlView {
 public:
  ConfirmView(const std::wstring& pagePath, const GuiFramework::ViewContext& context, const std::string& viewName)
      : BaseHtmlView(pagePath, viewName, context), path_(pagePath) {}

  void OnCloseButtonClick(const Callback& callback) override { onClose_ = callback; }
  void OnYesClick(const Callback& callback) override { onYes_ = callback; }
  void OnNoClick(const Callback& callback) override { onNo_ = callback; }
  void ClosePopup() override { Close(); }
  virtual void OnCloseButton() { Fire(onClose_); }
  virtual void OnYes() { Fire(onYes_); }
  virtual void OnNo() { Fire(onNo_); }

  void OnShow() override { PlaceOverOwner(); }
  bool HandleEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;
  const std::wstring& GetPath() const { return path_; }

 private:
  static void Fire(const Callback& callback) {
    if (callback) callback();
  }
  std::wstring path_;
  Callback onClose_, onYes_, onNo_;
};

}  // namespace VeldInstaller
