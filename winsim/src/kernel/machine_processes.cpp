// Which processes of the host belong to the machine: the file area asks only these who holds a
// file, so its cost follows the machine's processes, not the host's.
#include "internal/host.h"

#include "winsim/machine.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace winsim::detail {

namespace {

struct Seen {
  std::string startTime;
  std::string image;
  bool member = false;
};

std::string Image(const std::string& base) {
  char buf[PATH_MAX];
  ssize_t n = readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool StartedIn(const std::string& base, const std::string& root) {
  std::string env;
  ReadProcFile(base + "/environ", &env);
  const std::string want = "WINSIM_ROOT=" + root;
  size_t pos = 0;
  while (pos < env.size()) {
    size_t end = env.find('\0', pos);
    if (end == std::string::npos) end = env.size();
    if (end - pos == want.size() && env.compare(pos, want.size(), want) == 0) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

std::vector<int> MachineProcessIds() {
  // A process keeps its answer while its start time and image stay: an exec changes the image.
  // Never destroyed: files are still deleted by destructors that run at exit.
  static std::mutex& lock = *new std::mutex;
  static std::map<int, Seen>& seen = *new std::map<int, Seen>;
  static std::string& seenRoot = *new std::string;

  const std::string root = MachineRoot();
  const int self = static_cast<int>(getpid());
  std::map<int, int> parents;
  std::vector<int> members;
  std::lock_guard<std::mutex> hold(lock);
  if (seenRoot != root) {
    seen.clear();
    seenRoot = root;
  }
  std::map<int, Seen> now;
  DIR* proc = opendir("/proc");
  if (!proc) return {self};
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    auto fields = ProcStatFields(static_cast<int>(pid));
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") continue;
    parents[static_cast<int>(pid)] = std::atoi(fields[1].c_str());
    const std::string base = std::string("/proc/") + e->d_name;
    Seen s;
    s.startTime = fields[19];
    s.image = Image(base);
    auto old = seen.find(static_cast<int>(pid));
    if (old != seen.end() && old->second.startTime == s.startTime && old->second.image == s.image) {
      s.member = old->second.member;
    } else {
      s.member = pid == self || (!s.image.empty() && s.image.compare(0, root.size() + 1, root + "/") == 0) ||
                 StartedIn(base, root);
    }
    now[static_cast<int>(pid)] = s;
  }
  closedir(proc);
  seen.swap(now);
  for (const auto& [pid, s] : seen) {
    bool member = s.member;
    // A child this process forked may not have exec'd yet, or runs a host program on its behalf.
    for (int p = pid, depth = 0; !member && p > 1 && depth < 64; ++depth) {
      auto up = parents.find(p);
      if (up == parents.end()) break;
      p = up->second;
      member = p == self;
    }
    if (member) members.push_back(pid);
  }
  return members;
}

}  // namespace winsim::detail
