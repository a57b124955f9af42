// The GUI thread's message loop; it ends once no window holds a lock on it.
#pragma once

#include <boost/noncopyable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <cstdint>
#include <list>
#include <memory>

namespace GuiFramework {

class IGuiTask {
 public:
  virtual void Execute() = 0;
  virtual ~IGuiTask() = default;
};

// Owned through a shared pointer made for the concrete class.
class IGuiLoop {
 public:
  virtual void Run() = 0;
  virtual void Lock() = 0;
  virtual void UnLock() = 0;
  virtual void Post(std::shared_ptr<IGuiTask> task) = 0;

 protected:
  ~IGuiLoop() = default;
};

class HtmlGuiLoop : public IGuiLoop, private boost::noncopyable {
 public:
  HtmlGuiLoop();
  ~HtmlGuiLoop();
  void Run() override;
  void Lock() override;
  void UnLock() override;
  void Post(std::shared_ptr<IGuiTask> task) override;
  int32_t LockCount() const { return locks_; }

 private:
  int32_t locks_ = 0;
  boost::recursive_mutex counterMutex_;
  std::list<std::shared_ptr<IGuiTask>> tasks_;
  boost::recursive_mutex taskMutex_;
};

}  // namespace GuiFramework
