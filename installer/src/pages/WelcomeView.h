// The first page of a new installation and of an update: the destination folder, the links to
// the licence, the privacy policy and the custom setup, and the start of the installation.
#pragma once

#include "FrameView.h"
#include "IWelcomeView.h"
#include "WelcomePresenter.h"

namespace VeldInstaller {

class WelcomeView : public FrameView<WelcomePresenter>, public IWelcomeView {
 public:
  WelcomeView(const std::wstring& pagePath, GuiFramework::ViewContext context);
  ~WelcomeView() override;

  void OnShow() override;
  void OnFrameLoaded() override;
  bool OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;

  void SetRequiredSpace(int32_t) override {}
  void SetInstallPath(const std::wstring& folder) override;
};

}  // namespace VeldInstaller
