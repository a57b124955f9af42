// GetSystemMetrics: the screen of "screen" and the facts of "os" in machine.json.
#include "winsim/sysinfo.h"

#include "winsim/machine.h"

namespace {

int Fact(const char* pointer, int fallback) {
  auto v = winsim::MachineFact(pointer, fallback);
  return v.is_number() ? v.get<int>() : fallback;
}

}  // namespace

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN: return Fact("/screen/width", 1920);
    case SM_CYSCREEN: return Fact("/screen/height", 1080);
    case SM_SERVERR2: return Fact("/os/server_r2", 0);
    default: return 0;
  }
}
