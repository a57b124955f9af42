#include "winsim/trusted_roots.h"

#include "winsim/machine.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace winsim {
namespace {

std::string RootsFolder() { return MachineRoot() + "/trusted-roots"; }

}  // namespace

std::string MachineTrustedRootsPem() {
  std::vector<std::string> names;
  if (DIR* dir = opendir(RootsFolder().c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pem") == 0) names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  std::string all;
  for (const auto& name : names) {
    std::ifstream in(RootsFolder() + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    all += text.str();
    if (!all.empty() && all.back() != '\n') all += '\n';
  }
  return all;
}

void AddMachineTrustedRoot(const std::string& pem) {
  EnsureMachine();
  mkdir(RootsFolder().c_str(), 0755);
  std::hash<std::string> hash;
  std::string file = RootsFolder() + "/" + std::to_string(hash(pem)) + ".pem";
  std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << pem;
  }
  rename(tmp.c_str(), file.c_str());
}

}  // namespace winsim
