#include "QuietUninstall.h"

#include "CommandLineArgs.h"
#include "Log.h"
#include "StatImpl.h"
#include "UninstallProgressPresenter.h"
#include "ViewHolderImpl.h"

#include <winsim/windows.h>

#include <atomic>
#include <memory>

namespace VeldInstaller {

namespace {

std::atomic<bool> started{false};
std::atomic<bool> finished{false};
std::atomic<int> finalResult{Unknown};

// Without a main window the run ends the GUI thread's loop itself.
class WindowlessRemoval : public UninstallProgressPresenter {
 public:
  WindowlessRemoval() : guiThread_(GetCurrentThreadId()) {}
  ~WindowlessRemoval() override { Wait(); }

 protected:
  bool IsQuiet() override { return true; }
  void CloseMainFrame() override {
    if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) {
      frame->Close();
      return;
    }
    PostThreadMessageW(guiThread_, WM_QUIT, 0, 0);
  }

 private:
  DWORD guiThread_;
};

}  // namespace

bool QuietUninstall::IsRequested() { return CommandLineArgs::Instance().GetValue(L"/uninstall") == L"quiet"; }

void QuietUninstall::Start(UninstallProgressPresenter* presenter) {
  if (!presenter) {
    // Lives to the end of the process; its worker is joined before the statics go.
    static WindowlessRemoval removal;
    presenter = &removal;
  }
  LOG_RECORD(Log::Level::Info, L"inst") << "Quiet removal ...";
  // This road comes before the window's start-up, which starts the analytics, and passes no page
  // that would tell them what kind of run this is.
  StatImpl& stat = StatImpl::Instance();
  stat.InitStatistics(10, CommandLineArgs::Instance().GetArguments());
  stat.SetInstallerMode(10);
  started.store(true);
  presenter->Start();
}

bool QuietUninstall::HasRun() { return started.load(); }

void QuietUninstall::Finished(InstallerExitCode result) {
  finalResult.store(result);
  finished.store(true);
}

InstallerExitCode QuietUninstall::Result() {
  if (!started.load()) return Success;
  return finished.load() ? static_cast<InstallerExitCode>(finalResult.load()) : Unknown;
}

}  // namespace VeldInstaller
