// Threads that a run leaves to end on their own (a popup's request, the self-update page's
// worker) are counted while they run, so that the end of the run waits for them before it takes
// down what they use: the HTTP library, the logging core, the settings.
#pragma once

#include <chrono>

namespace VeldInstaller {

class DetachedWork {
 public:
  // Held by the thread's body for as long as it runs.
  class Scope {
   public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

  // Waits until no such thread runs, at most limit; true when none runs.
  static bool WaitForAll(std::chrono::milliseconds limit);
};

}  // namespace VeldInstaller
