#include "DetachedWork.h"

#include <condition_variable>
#include <mutex>

namespace VeldInstaller {

namespace {

// Never destroyed: a thread may end after the exit began.
struct Counter {
  std::mutex lock;
  std::condition_variable ended;
  int running = 0;
};
Counter& Work() {
  static Counter* counter = new Counter;
  return *counter;
}

}  // namespace

DetachedWork::Scope::Scope() {
  std::lock_guard<std::mutex> guard(Work().lock);
  ++Work().running;
}

DetachedWork::Scope::~Scope() {
  std::lock_guard<std::mutex> guard(Work().lock);
  if (--Work().running == 0) Work().ended.notify_all();
}

bool DetachedWork::WaitForAll(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(Work().lock);
  return Work().ended.wait_for(guard, limit, [] { return Work().running == 0; });
}

}  // namespace VeldInstaller
