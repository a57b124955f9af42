// Every test program runs its windows headless, and so do the programs it starts, unless the
// caller chose otherwise.
#include <cstdlib>

namespace {

const bool g_headless = [] { return setenv("WINSIM_HEADLESS", "1", 0) == 0; }();

}  // namespace
