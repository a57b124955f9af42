#include "PresenterThread.h"

namespace VeldInstaller {

std::shared_ptr<PresenterThread> PresenterThread::Start(std::function<void()> body) {
  std::shared_ptr<PresenterThread> thread(new PresenterThread());
  std::shared_ptr<State> state = thread->state_;
  thread->thread_ = boost::thread([state, body = std::move(body)] {
    struct Done {
      std::shared_ptr<State> state;
      ~Done() {
        boost::lock_guard<boost::mutex> guard(state->lock);
        state->done = true;
        state->ended.notify_all();
      }
    } done{state};
    body();
  });
  thread->id_ = thread->thread_.get_id();
  return thread;
}

PresenterThread::~PresenterThread() {
  if (thread_.joinable()) thread_.detach();
}

bool PresenterThread::WaitFor(std::chrono::milliseconds limit) {
  boost::unique_lock<boost::mutex> guard(state_->lock);
  if (!state_->ended.wait_for(guard, boost::chrono::milliseconds(limit.count()), [&] { return state_->done; })) return false;
  state_->joined = true;
  return true;
}

void PresenterThread::Wait() {
  boost::unique_lock<boost::mutex> guard(state_->lock);
  state_->ended.wait(guard, [&] { return state_->done; });
  state_->joined = true;
}

bool PresenterThread::Joinable() const {
  boost::lock_guard<boost::mutex> guard(state_->lock);
  return !state_->joined;
}

bool PresenterThread::Ended() const {
  boost::lock_guard<boost::mutex> guard(state_->lock);
  return state_->done;
}

std::string PresenterThread::IdText() const {
  std::ostringstream out;
  out << id_;
  return out.str();
}

}  // namespace VeldInstaller
