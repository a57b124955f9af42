// A page of the main window that the window stops when it is stopped or closed.
#pragma once

namespace VeldInstaller {

class IMainFarmeSubViewStoppable {
 public:
  virtual void Stop() = 0;
  virtual ~IMainFarmeSubViewStoppable() = default;
};

}  // namespace VeldInstaller
