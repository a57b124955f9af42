// The progress page of the repair: showing it starts the run, CANCEL stops it, and the run's
// worker sets its status text, its bar and its last page from its own thread.
#pragma once

#include "FrameView.h"
#include "IRepairProgressView.h"
#include "RepairProgressPresenter.h"

#include <string>

namespace VeldInstaller {

class RepairProgressView : public FrameView<RepairProgressPresenter>, public IRepairProgressView {
 public:
  RepairProgressView(const std::wstring& pagePath, GuiFramework::ViewContext context);
  // The worker ends before the page goes: it calls the page.
  ~RepairProgressView() override;

  void OnShow() override;
  bool OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;
  void Stop() override;
  void SetInstallingText(const std::wstring& text) override;
  void ShowPage(const std::string& page) override;
  void SetProgress(int percent) override;
};

}  // namespace VeldInstaller
