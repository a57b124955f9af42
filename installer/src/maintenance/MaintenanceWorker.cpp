/*
 * Runs one body at a time on a boost thread. The atomic flag decides whether a run may start,
 * while the mutex guards the thread handle that Start, Stop and Join share.
 */
#include "MaintenanceWorker.h"

namespace VeldInstaller {

MaintenanceWorker::~MaintenanceWorker() { Join(); }

bool MaintenanceWorker::Start(std::function<void()> body) {
  if (running_.exchange(true)) return false;
  boost::thread previous;
  {
    boost::lock_guard<boost::mutex> guard(lock_);
    previous.swap(thread_);
  }
  // The previous run has cleared its flag: its thread is at its very end.
  if (previous.joinable()) previous.join();
  try {
    boost::thread next([this, body = std::move(body)] {
      // Clears the flag when the body returns and also when an exception or interruption leaves
      // it, so a later Start is not refused.
      struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag.store(false); }
      } clear{running_};
      body();
    });
    boost::lock_guard<boost::mutex> guard(lock_);
    thread_.swap(next);
  } catch (...) {
    running_.store(false);
    throw;
  }
  return true;
}

void MaintenanceWorker::Stop(std::chrono::milliseconds limit) {
  boost::lock_guard<boost::mutex> guard(lock_);
  // A thread cannot join itself, so a call from the body returns at once.
  if (!thread_.joinable() || thread_.get_id() == boost::this_thread::get_id()) return;
  if (!thread_.try_join_for(boost::chrono::milliseconds(limit.count()))) thread_.interrupt();
}

void MaintenanceWorker::Join() {
  boost::thread thread;
  {
    boost::lock_guard<boost::mutex> guard(lock_);
    if (thread_.joinable() && thread_.get_id() == boost::this_thread::get_id()) return;
    // Taken out under the lock and joined outside it, so a long wait does not block Stop.
    thread.swap(thread_);
  }
  if (thread.joinable()) thread.join();
}

}  // namespace VeldInstaller
