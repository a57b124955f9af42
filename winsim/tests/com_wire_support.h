// A raw client of the COM wire, for the tests that speak to a class's endpoint as any process of
// the machine could.
#pragma once

#include "com/local_server.h"

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace winsim::testing {

// A connection to the class's endpoint, through its folder whatever the root's length; -1 when
// none can be made.
inline int RawConnect(const CLSID& clsid) {
  const std::string path = winsim::detail::ClassEndpointPath(clsid);
  const std::string folder = path.substr(0, path.rfind('/'));
  const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const std::string through = path.size() < sizeof(sockaddr_un{}.sun_path)
                                  ? path
                                  : "/proc/self/fd/" + std::to_string(dir) + path.substr(path.rfind('/'));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", through.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(dir);
  if (!ok && fd >= 0) close(fd);
  return ok ? fd : -1;
}

}  // namespace winsim::testing
