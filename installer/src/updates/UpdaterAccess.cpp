// The process's updater, or the one a test put in its place.
#include "IUpdater.h"
#include "Updater.h"

#include <mutex>

namespace VeldInstaller {

namespace {
std::mutex g_lock;
std::shared_ptr<IUpdater> g_replacement;
}  // namespace

IUpdater& GetUpdater() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_replacement) return *g_replacement;
  }
  static UpdaterImpl updater(UpdaterSources::Process());
  return updater;
}

void SetUpdater(std::shared_ptr<IUpdater> updater) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_replacement = std::move(updater);
}

}  // namespace VeldInstaller
