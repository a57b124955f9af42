#include "commands.h"

#include "winsim/machine.h"
#include "winsim/security.h"
#include "winsim/strings.h"

#include <cstdio>

int AclCommand(const Args& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: winsim acl <path>\n");
    return 2;
  }
  std::wstring path = winsim::FromUtf8(args[0]);
  if (!winsim::HostPath(path)) {
    std::fprintf(stderr, "ERROR: The system cannot find the path specified.\n");
    return 1;
  }
  std::wstring list = winsim::FileAccessList(path);
  std::printf("%s %s\n", args[0].c_str(), list.empty() ? "(inherited)" : winsim::ToUtf8(list).c_str());
  return 0;
}
