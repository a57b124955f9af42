// A library that takes its time to load: its initialiser runs for half a second, during which
// the loader is busy with it.
#include <chrono>
#include <thread>

namespace {
const bool g_initialised = [] {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return true;
}();
}  // namespace

extern "C" int winsim_slow_answer() { return g_initialised ? 7 : 0; }
