// Defaults of every test program, so that it runs the same when started by itself, from any
// folder, as under ctest: its windows are headless, and so are those of the programs it starts,
// unless the caller chose otherwise; its machines lie below the build tree and trust the build's
// signing root.
#include <cstdlib>

namespace {

const bool g_defaults = [] {
  setenv("WINSIM_HEADLESS", "1", 0);
  setenv("WINSIM_TEST_ROOT", WINSIM_TEST_ROOT_DEFAULT, 0);
  setenv("WINSIM_TRUSTED_ROOTS_DIR", WINSIM_TRUSTED_ROOTS_DIR_DEFAULT, 0);
  return true;
}();

}  // namespace
