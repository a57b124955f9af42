#include "commands.h"

#include <cstdio>

int RebootCommand(const Args&) {
  std::fprintf(stderr, "winsim reboot: not available\n");
  return 1;
}
