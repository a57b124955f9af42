// The page of a download-and-install run: it owns the install engine and carries what the
// engine's threads ask of the window (progress, balloons, pause, retry, close).
#pragma once

#include "FrameView.h"
#include "IInstallView.h"
#include "InstallPresenter.h"
#include "Balloon_t.h"

#include <memory>

namespace VeldInstaller {

class InstallView : public FrameView<InstallPresenter>, public IInstallView {
 public:
  InstallView(const std::wstring& pagePath, const GuiFramework::ViewContext& context);
  ~InstallView() override;

  void DownloadInstall();
  void StartModifyFeatures();
  void OnFrameLoaded() override;
  void SetCurrentModeLabel(const Action& action) override;
  void Stop() override;
  void ShowBalloon(Balloon_t kind);
  void PauseActive(bool pause);
  void Close() override;
  void OnRety();
};

}  // namespace VeldInstaller
