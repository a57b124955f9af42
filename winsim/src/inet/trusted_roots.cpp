#include "winsim/trusted_roots.h"

#include "winsim/machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace winsim {
namespace {

std::string StoreFile() { return MachineRoot() + "/trust/roots.pem"; }

}  // namespace

std::string MachineTrustedRootsPem() {
  std::ifstream in(StoreFile(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void AddMachineTrustedRoot(const std::string& pem) {
  EnsureMachine();
  std::string all = MachineTrustedRootsPem();
  if (all.find(pem) != std::string::npos) return;
  if (!all.empty() && all.back() != '\n') all += '\n';
  all += pem;
  if (all.back() != '\n') all += '\n';
  mkdir((MachineRoot() + "/trust").c_str(), 0755);
  const std::string tmp = StoreFile() + ".tmp." + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << all;
  }
  rename(tmp.c_str(), StoreFile().c_str());
}

}  // namespace winsim
