// The last act of every run: the process-wide services released in a fixed order.
#pragma once

#include <functional>

namespace VeldInstaller {

class ShutdownRoutine {
 public:
  struct Steps {
    std::function<void()> releaseViews;
    // Stops and waits for the threads the run left working in the background (the package scan,
    // the cache clean-up, the own signature check, the first page's preparation, detached
    // workers): none may outlive what the later steps and the exit take down.
    std::function<void()> endBackgroundWork;
    std::function<bool()> optionsAlive;
    std::function<void()> cleanupOptions;
    // Clears the statistics-alive flag and tells whether it was set.
    std::function<bool()> takeStatisticsAlive;
    std::function<void()> destroyStatistics;
    std::function<void()> cleanupHttp;
  };

  // The process's own services.
  explicit ShutdownRoutine(const bool& serviceRun);
  ShutdownRoutine(const bool& serviceRun, Steps steps);

  void operator()() const;

 private:
  const bool& serviceRun_;
  Steps steps_;
};

}  // namespace VeldInstaller
