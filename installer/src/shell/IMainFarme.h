// The main window as the flows and the COM server reach it.
#pragma once

#include "Action.h"
#include "Balloon_t.h"

#include <functional>
#include <memory>

namespace VeldInstaller {

class AutoUpdater;

class IMainFarme {
 public:
  virtual ~IMainFarme() = default;
  // The close buttons of the main page lose or get their disabled state; re-posted.
  virtual void EnableClose(bool enable) { (void)enable; }
  // The tray balloon of that kind; re-posted to the GUI thread from other threads.
  virtual void ShowBalloon(Balloon_t kind) = 0;
  virtual void CloseBalloon() = 0;
  // True once Close has run.
  virtual bool IsClosing() const = 0;
  virtual void Close() = 0;
  // A progress record for the balloon; ignored while no balloon is shown.
  virtual void SetCurrentModeLabel(const Action& action) = 0;
  // true when the caller is not on the window's thread.
  virtual bool IsInvokeRequired() const = 0;
  // Runs the function on the window's thread; returns at once.
  virtual void Invoke(std::function<void()> function) = 0;
  // Shows or hides the window.
  virtual void Show(bool) {}
  // The automatic update that the window's pause and stop reach, held weakly.
  virtual void SetAutoUpdater(std::weak_ptr<AutoUpdater>) {}
};

}  // namespace VeldInstaller
