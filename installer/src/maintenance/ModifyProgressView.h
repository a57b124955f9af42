// The progress page of the modification: showing it starts the run, CANCEL stops it, and the run's
// worker sets its status text, its bar and its last page from its own thread.
#pragma once

#include "FrameView.h"
#include "IModifyProgressView.h"
#include "ModifyProgressPresenter.h"

#include <string>

namespace VeldInstaller {

class ModifyProgressView : public FrameView<ModifyProgressPresenter>, public IModifyProgressView {
 public:
  ModifyProgressView(const std::wstring& pagePath, GuiFramework::ViewContext context);
  // The worker ends before the page goes: it calls the page.
  ~ModifyProgressView() override;

  void OnShow() override;
  bool OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;
  void Stop() override;
  void SetInstallingText(const std::wstring& text) override;
  void ShowPage(const std::string& page) override;
  void SetProgress(int percent) override;
};

}  // namespace VeldInstaller
