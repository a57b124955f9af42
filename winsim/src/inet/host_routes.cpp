// Where the machine's host names lead.
#include "winsim/machine.h"
#include "winsim/network.h"

namespace winsim {

std::vector<HostRoute> HostRoutes() {
  std::vector<HostRoute> out;
  auto hosts = MachineFact("/network/hosts", nullptr);
  if (!hosts.is_object()) return out;
  for (auto it = hosts.begin(); it != hosts.end(); ++it) {
    if (!it.value().is_string() || it.key().empty()) continue;
    const std::string target = it.value().get<std::string>();
    const size_t colon = target.rfind(':');
    if (colon == std::string::npos || colon == 0) continue;
    int port = 0;
    try {
      port = std::stoi(target.substr(colon + 1));
    } catch (...) {
      continue;
    }
    if (port <= 0 || port > 65535) continue;
    out.push_back({it.key(), target.substr(0, colon), port});
  }
  return out;
}

}  // namespace winsim
