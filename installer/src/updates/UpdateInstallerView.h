// "splash.htm": the logo and a moving bar while the temporary copy fetches the newer installer.
#pragma once

#include "FrameView.h"
#include "IUpdateInstallerView.h"
#include "UpdateInstallerPresenter.h"

namespace VeldInstaller {

class UpdateInstallerView : public FrameView<UpdateInstallerPresenter>, public IUpdateInstallerView {
 public:
  UpdateInstallerView(const std::wstring& pagePath, GuiFramework::ViewContext context);
  ~UpdateInstallerView() override;

  void OnShow() override;
  bool OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;
  void SetStatus(const std::wstring& text) override;
};

}  // namespace VeldInstaller
