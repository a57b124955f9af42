// One thread of an installation run. Several threads of the run wait for the same thread at
// once (the stop, the orchestration, the checker), so a wait is on the thread's end, not a join
// of the thread object (an interruption point, as a join is); releasing the holder detaches a thread that still runs.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace VeldInstaller {

class PresenterThread {
 public:
  static std::shared_ptr<PresenterThread> Start(std::function<void()> body);
  ~PresenterThread();
  PresenterThread(const PresenterThread&) = delete;
  PresenterThread& operator=(const PresenterThread&) = delete;

  // Waits for the end; true when it ended in time. An ended thread counts as joined.
  bool WaitFor(std::chrono::milliseconds limit);
  void Wait();
  // Not yet ended, or ended and not yet waited for: what a joinable thread is.
  bool Joinable() const;
  bool Ended() const;
  void Interrupt() { thread_.interrupt(); }
  boost::thread::id Id() const { return id_; }
  std::string IdText() const;

 private:
  struct State {
    boost::mutex lock;
    boost::condition_variable ended;
    bool done = false;
    bool joined = false;
  };
  PresenterThread() = default;

  std::shared_ptr<State> state_ = std::make_shared<State>();
  boost::thread thread_;
  boost::thread::id id_;
};

}  // namespace VeldInstaller
