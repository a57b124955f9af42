// The last act of every run: the process-wide services released in a fixed order.
#pragma once

#include <functional>

namespace VeldInstaller {

class ShutdownRoutine {
 public:
  struct Steps {
    std::function<void()> releaseViews;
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
