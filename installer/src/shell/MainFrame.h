// The installer's one top-level window: the pages as frames, the tray balloon, the owner of the
// modal popups, and the close road that every way of leaving takes.
#pragma once

#include "BaseCompositeView.h"
#include "HtmlDialog.h"
#include "IMainFarme.h"

#include <atomic>
#include <memory>
#include <optional>
#include <mutex>

namespace VeldInstaller {

class InstallView;

class MainFrame : public BaseCompositeView, public IMainFarme {
 public:
  MainFrame(const std::wstring& pagePath, const GuiFramework::ViewContext& context);
  ~MainFrame() override;

  void EnableClose(bool enable) override;
  void Show(bool show) override;
  void ShowBalloon(Balloon_t kind) override;
  void CloseBalloon() override;
  HWND GetBalloonHwnd() const override { return balloonHwnd_.load(); }
  std::shared_ptr<BalloonView> GetBalloonView() const override;
  bool IsBalloonWindow() const override;
  bool IsClosing() const override { return closing_.load(); }
  void ShowBalloonError(const std::wstring& text) override;
  HWND GetHwnd() const override { return const_cast<MainFrame*>(this)->HtmlView::GetHwnd(); }
  HWND GetHwnd() override { return HtmlView::GetHwnd(); }
  void Close() override;
  void Minimize(bool minimize) override;
  void ShowLogo() override;
  void HideLogo() override;
  void SetTopTextRole(const std::wstring& role) override;
  void SetCurrentModeLabel(const Action& action) override;
  void PauseActive(bool pause) override;
  void Stop() override;
  void SetOverlay(bool on) override;
  bool IsInvokeRequired() const override { return const_cast<MainFrame*>(this)->HtmlView::IsInvokeRequired(); }
  void Invoke(std::function<void()> function) override;

  void InitializeComplete() override;
  bool OnClose() override;
  void AddView(int32_t place, std::shared_ptr<GuiFramework::HtmlFrameView> view) override;
  void ShowView(std::shared_ptr<GuiFramework::HtmlFrameView> view) override;
  bool HandleEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;

  void SetInstallView(std::weak_ptr<InstallView> view);
  // From an accepted COM request on, the server lives as long as the window: the road the request
  // started ends with the window, not with the client that asked for it.
  void HoldServer();
  void SetAutoUpdater(std::weak_ptr<AutoUpdater> updater) override;

 protected:
  LRESULT WndProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

 private:
  // Handled when the window closes at once, without a question.
  bool CloseRoad();
  void MinimizeRoad();
  void SetBalloonView(std::shared_ptr<BalloonView> view);
  // Shows the balloon and runs its dialog to its end.
  void RunBalloon(Balloon_t kind);

  mutable std::mutex refsLock_;
  std::weak_ptr<InstallView> installView_;
  std::weak_ptr<AutoUpdater> autoUpdater_;
  std::atomic<bool> closing_{false};
  std::shared_ptr<BalloonView> balloonView_;
  std::atomic<HWND> balloonHwnd_{nullptr};
  bool balloonLoop_ = false;                 // GUI thread only
  std::optional<Balloon_t> nextBalloon_;     // asked for while a balloon's dialog runs
  std::shared_ptr<GuiFramework::SendExitStrategy> exitStrategy_;
  std::atomic<bool> holdsServer_{false};
};

}  // namespace VeldInstaller
