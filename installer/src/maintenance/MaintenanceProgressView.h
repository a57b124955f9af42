// What the three progress pages share: showing the page starts its flow, CANCEL goes to the
// page's own stop, and the worker's calls come back to the GUI thread before they touch the page.
#pragma once

#include "FrameView.h"
#include "ViewHolderImpl.h"

#include <string>

namespace VeldInstaller {

template <class Presenter, class PageInterface>
class MaintenanceProgressView : public FrameView<Presenter>, public PageInterface {
 public:
  MaintenanceProgressView(const std::wstring& pagePath, GuiFramework::ViewContext context)
      : FrameView<Presenter>(pagePath, context) {
    this->m_Presenter->SetPageView(this);
  }
  // The worker ends before the page goes: it calls the page.
  ~MaintenanceProgressView() override {
    this->m_Presenter->SetPageView(nullptr);
    this->m_Presenter->Wait();
  }

  void OnShow() override {
    FrameView<Presenter>::OnShow();
    this->m_Presenter->Start();
  }
  bool OnEvent(HELEMENT, BEHAVIOR_EVENT_PARAMS* params) override {
    if (params->cmd == BUTTON_CLICK && params->heTarget && this->Matches(params->heTarget, "#cancel")) OnCancel();
    return false;
  }

  void SetInstallingText(const std::wstring& text) override {
    if (this->IsInvokeRequired()) {
      this->Invoke([this, text] { SetInstallingText(text); });
      return;
    }
    this->RootElements().Find("#status").SetValue(text);
  }
  void ShowPage(const std::string& page) override {
    if (this->IsInvokeRequired()) {
      this->Invoke([this, page] { ShowPage(page); });
      return;
    }
    ViewHolderImpl::Instance().ShowView(page, true);
  }
  void SetProgress(int percent) override {
    if (this->IsInvokeRequired()) {
      this->Invoke([this, percent] { SetProgress(percent); });
      return;
    }
    this->RootElements().Find("#progress").SetValue(percent);
  }

 protected:
  // What CANCEL does on this page.
  virtual void OnCancel() = 0;
};

}  // namespace VeldInstaller
