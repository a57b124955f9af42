#include "commands.h"

#include <cstdio>

int RegCommand(const Args&) {
  std::fprintf(stderr, "winsim reg: not available\n");
  return 1;
}
