#include "commands.h"

#include <cstdio>

int RunCommand(const Args&) {
  std::fprintf(stderr, "winsim run: not available\n");
  return 1;
}
