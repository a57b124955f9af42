#include "HtmlGuiLoop.h"

#include "Log.h"

#include <winsim/winuser.h>

namespace GuiFramework {

HtmlGuiLoop::HtmlGuiLoop() { LOG_RECORD(Log::Level::Trace, L"uieg") << "constructor HtmlGuiLoop"; }

HtmlGuiLoop::~HtmlGuiLoop() {
  boost::lock_guard<boost::recursive_mutex> lock(counterMutex_);
  LOG_RECORD(Log::Level::Trace, L"uieg") << "destructor HtmlGuiLoop";
  if (locks_ != 0) LOG_RECORD(Log::Level::Error, L"uieg") << "error while termination the loop. locks=" << locks_;
}

void HtmlGuiLoop::Run() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    {
      boost::lock_guard<boost::recursive_mutex> lock(counterMutex_);
      if (locks_ == 0) {
        LOG_RECORD(Log::Level::Trace, L"uieg") << "locks == 0, send quit message.";
        PostQuitMessage(0);
        continue;
      }
    }
    std::shared_ptr<IGuiTask> task;
    {
      boost::lock_guard<boost::recursive_mutex> lock(taskMutex_);
      if (tasks_.empty()) continue;
      task = tasks_.front();
      tasks_.pop_front();
    }
    if (task) task->Execute();
  }
}

// Windows of other threads lock and unlock too: the counter changes under its mutex.
void HtmlGuiLoop::Lock() {
  boost::lock_guard<boost::recursive_mutex> lock(counterMutex_);
  ++locks_;
  LOG_RECORD(Log::Level::Trace, L"uieg") << "lock added, current lock counter = " << locks_;
}

void HtmlGuiLoop::UnLock() {
  boost::lock_guard<boost::recursive_mutex> lock(counterMutex_);
  --locks_;
  LOG_RECORD(Log::Level::Trace, L"uieg") << "lock released, current lock counter = " << locks_;
}

void HtmlGuiLoop::Post(std::shared_ptr<IGuiTask> task) {
  boost::lock_guard<boost::recursive_mutex> lock(taskMutex_);
  tasks_.push_back(std::move(task));
}

}  // namespace GuiFramework
