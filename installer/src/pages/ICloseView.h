// The close-applications page as its presenter's worker reaches it: only through these, which
// hand the work to the page's thread.
#pragma once

#include <boost/function.hpp>

namespace VeldInstaller {

class ICloseView {
 public:
  virtual ~ICloseView() = default;
  virtual bool IsInvokeRequired() = 0;
  virtual void Invoke(boost::function<void()> task) = 0;
  // Any thread; the page shows its list again.
  virtual void HideWaitLoader() = 0;
};

}  // namespace VeldInstaller
