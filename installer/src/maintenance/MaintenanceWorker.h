// The one worker thread of a maintenance presenter: started again after the previous run has
// ended, stopped by a bounded wait and an interruption request, and always ended before the
// presenter that owns it goes (its body uses the presenter).
#pragma once

#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <functional>

namespace VeldInstaller {

class MaintenanceWorker {
 public:
  MaintenanceWorker() = default;
  ~MaintenanceWorker();
  MaintenanceWorker(const MaintenanceWorker&) = delete;
  MaintenanceWorker& operator=(const MaintenanceWorker&) = delete;

  // Starts the body unless a run is under way; false then. The running flag is set before the
  // thread exists, so that two requests in a row start one run.
  bool Start(std::function<void()> body);
  // Waits at most `limit` for the run, then asks it to stop at its next interruption point.
  void Stop(std::chrono::milliseconds limit);
  bool IsRunning() const { return running_.load(); }
  // Waits for the run to end (tests, shutdown).
  void Join();

 private:
  std::atomic<bool> running_{false};
  boost::mutex lock_;
  boost::thread thread_;
};

}  // namespace VeldInstaller
