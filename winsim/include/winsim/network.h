// The network as the machine sees it.
#pragma once

#include <string>
#include <vector>

namespace winsim {

// Host names that reach another address from this machine, as a name server or a hosts file
// would send them there: "network": {"hosts": {"updates.example": "127.0.0.1:8443"}} in
// machine.json. The address keeps the port it names, whatever port a URL gives.
struct HostRoute {
  std::string name;
  std::string address;  // IPv4 or a name
  int port = 0;
};
std::vector<HostRoute> HostRoutes();

}  // namespace winsim
