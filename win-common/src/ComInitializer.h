// The scoped COM apartment of a thread: uninitialises COM at the end of the scope when this
// object's construction initialised it. Destroy it on the thread that made it.
#pragma once

#include <winsim/base.h>

namespace WinCommon {

class ComInitializer {
 public:
  // Throws _com_error for any failure other than RPC_E_CHANGED_MODE (another model already runs).
  explicit ComInitializer(DWORD model);
  ~ComInitializer();
  ComInitializer(const ComInitializer&) = delete;
  ComInitializer& operator=(const ComInitializer&) = delete;

  bool OwnsApartment() const { return owns_; }

 private:
  bool owns_ = false;
};

}  // namespace WinCommon
