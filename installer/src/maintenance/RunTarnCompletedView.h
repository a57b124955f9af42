// What the completed pages of the modification and the repair share: RUN TARN PDF starts the
// application again and closes the installer.
#pragma once

#include "FrameView.h"
#include "RestartTarn.h"
#include "ViewHolderImpl.h"

namespace VeldInstaller {

template <class Presenter, class PageInterface>
class RunTarnCompletedView : public FrameView<Presenter>, public PageInterface {
 public:
  RunTarnCompletedView(const std::wstring& pagePath, GuiFramework::ViewContext context)
      : FrameView<Presenter>(pagePath, context) {
    this->m_Presenter->SetPageView(this);
  }

  bool OnEvent(HELEMENT, BEHAVIOR_EVENT_PARAMS* params) override {
    if (params->cmd == BUTTON_CLICK && params->heTarget && this->Matches(params->heTarget, "#run")) {
      RestartTarn();
      if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) frame->Close();
    }
    return false;
  }
};

}  // namespace VeldInstaller
