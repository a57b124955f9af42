// The main window as the flows, the pages and the COM server reach it; any thread may call.
#pragma once

#include "Action.h"
#include "Balloon_t.h"

#include <winsim/base.h>

#include <functional>
#include <memory>
#include <string>

namespace VeldInstaller {

class AutoUpdater;
class BalloonView;

class IMainFarme {
 public:
  virtual ~IMainFarme() = default;
  // The close buttons of the main page lose or get their disabled state; re-posted.
  virtual void EnableClose(bool enable) { (void)enable; }
  virtual void Show(bool show) { (void)show; }
  // The tray balloon of that kind; re-posted to the GUI thread from other threads.
  virtual void ShowBalloon(Balloon_t kind) = 0;
  virtual void CloseBalloon() = 0;
  virtual HWND GetBalloonHwnd() const { return nullptr; }
  virtual std::shared_ptr<BalloonView> GetBalloonView() const { return nullptr; }
  virtual bool IsBalloonWindow() const { return false; }
  // True once Close has run.
  virtual bool IsClosing() const = 0;
  virtual void ShowBalloonError(const std::wstring& text) { (void)text; }
  virtual HWND GetHwnd() const { return nullptr; }
  virtual void Close() = 0;
  virtual void Minimize(bool minimize) { (void)minimize; }
  virtual void ShowLogo() {}
  virtual void HideLogo() {}
  virtual void SetTopTextRole(const std::wstring& role) { (void)role; }
  // A progress record for the balloon; ignored while no balloon is shown.
  virtual void SetCurrentModeLabel(const Action& action) = 0;
  virtual void PauseActive(bool pause) { (void)pause; }
  virtual void Stop() {}
  virtual void SetOverlay(bool on) { (void)on; }
  // The automatic update that the window's pause and stop reach, held weakly.
  virtual void SetAutoUpdater(std::weak_ptr<AutoUpdater> updater) { (void)updater; }
  // true when the caller is not on the window's thread.
  virtual bool IsInvokeRequired() const = 0;
  // Runs the function on the window's thread; returns at once.
  virtual void Invoke(std::function<void()> function) = 0;
};

}  // namespace VeldInstaller
