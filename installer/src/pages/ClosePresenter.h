// The close-applications page's presenter: one worker per "#next" ends the plug-in hosts and
// asks the product to close, then the run goes on where the page was asked for.
#pragma once

#include "ICloseView.h"
#include "WindowPresenter.h"

#include <boost/thread/thread.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace VeldInstaller {

// Where the run goes once the applications are closed.
struct CloseContinuation {
  enum Kind { MoveToTray, DoInstall, ShowView };
  Kind kind;
  std::string page;  // ShowView only
  bool checkRunning;
};

// How the worker closes programs.
struct AppCloser {
  std::function<bool(int)> killApp;
  std::function<bool()> isAppRunning;
  // True when the product stays: its user declined or left it running.
  std::function<bool()> stopUserApps;
};

class ClosePresenter : public WindowPresenter<ICloseView> {
 public:
  ClosePresenter();
  ~ClosePresenter() override;

  void SetView(ICloseView* view);
  // The page is going: nothing of a running worker reaches it any more.
  void Stop();
  // Tests close programs their own way.
  void SetCloser(AppCloser closer);

  // Starts the worker and returns at once.
  void StopAppsAndContinue(bool autoClose, const std::vector<int>& kinds);
  // On the GUI thread.
  void Continue(bool autoClose);
  void OnBack();
  // Ends when the worker of the last "#next" has ended (tests).
  bool WaitForWorker(int milliseconds);

  // The continuation's choice by the run's mode and the page under the close page;
  // uninstallWelcomeDue is asked only when the earlier rows do not decide.
  static CloseContinuation ChooseContinuation(int mode, const std::string& currentPage, bool autoClose,
                                              const std::function<bool()>& uninstallWelcomeDue);

 private:
  struct State;
  static void Work(const std::shared_ptr<State>& state, bool autoClose, const std::vector<int>& kinds);
  static void RunContinuation(const std::shared_ptr<State>& state, bool autoClose);

  // Shared with workers, which may outlive a page that was pressed twice.
  std::shared_ptr<State> state_;
  boost::thread worker_;
};

}  // namespace VeldInstaller
