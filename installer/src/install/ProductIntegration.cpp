#include "IProductIntegration.h"

#include "Log.h"

#include <atomic>

namespace VeldInstaller {

namespace {

// Records the steps so that a run without the desktop integration says what it left out.
class LoggingIntegration : public IProductIntegration {
 public:
  void AddApplication(bool) override { Skipped("AddApplication"); }
  void CreateDesktopShortcut() override { Skipped("CreateDesktopShortcut"); }
  void CreateQuickLaunchShortcut() override { Skipped("CreateQuickLaunchShortcut"); }
  void ExecDefaultSettings() override { Skipped("ExecDefaultSettings"); }

 private:
  static void Skipped(const char* step) {
    LOG_RECORD(Log::Level::Warning, L"inst") << step << " is not available in this build";
  }
};

std::atomic<IProductIntegration*> current{nullptr};

}  // namespace

IProductIntegration& GetProductIntegration() {
  static LoggingIntegration fallback;
  IProductIntegration* set = current.load();
  return set ? *set : fallback;
}

void SetProductIntegration(IProductIntegration* integration) { current.store(integration); }

}  // namespace VeldInstaller
