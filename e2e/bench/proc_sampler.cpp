#include "proc_sampler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace stdfs = std::filesystem;

namespace bench {

namespace {

// The text of a /proc file; "" once its process is gone (a read then fails rather than ends).
std::string ProcText(const std::string& file) {
  try {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return "";
  }
}

// One number of a /proc status or smaps text ("VmRSS:", "Pss:"), in KiB; 0 when absent.
long Field(const std::string& text, const std::string& name) {
  const std::string wanted = "\n" + name;
  const std::string lined = "\n" + text;
  const size_t at = lined.find(wanted);
  return at == std::string::npos ? 0 : std::atol(lined.c_str() + at + wanted.size());
}

std::string ImageName(int pid) {
  std::error_code ec;
  return stdfs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

bool IsPid(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// The present pages' frame numbers of one process, added to frames; false when the host shows
// no frame numbers (they read as 0 without the right to see them).
bool AddFrames(int pid, std::unordered_set<unsigned long long>* frames) {
  const std::string base = "/proc/" + std::to_string(pid);
  const int fd = open((base + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // gone
  const long page = sysconf(_SC_PAGESIZE);
  std::istringstream maps(ProcText(base + "/maps"));
  std::string line;
  std::vector<unsigned long long> entries(1 << 16);
  bool sawFrame = false, sawPresent = false;
  while (std::getline(maps, line)) {
    unsigned long long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, perms) != 3) continue;
    // No access, no resident page worth the reading (the reserved parts of heaps and stacks).
    if (std::string(perms).compare(0, 3, "---") == 0) continue;
    if (line.find("[vsyscall]") != std::string::npos) continue;
    for (unsigned long long at = start / page; at < end / page;) {
      const size_t count = static_cast<size_t>(std::min<unsigned long long>(entries.size(), end / page - at));
      const ssize_t got = pread(fd, entries.data(), count * sizeof entries[0], static_cast<off_t>(at * 8));
      if (got <= 0) break;
      const size_t read = static_cast<size_t>(got) / sizeof entries[0];
      for (size_t i = 0; i < read; ++i) {
        const unsigned long long e = entries[i];
        if (!(e >> 63)) continue;  // not present (swapped or never touched)
        sawPresent = true;
        const unsigned long long frame = e & ((1ull << 55) - 1);
        if (frame == 0) continue;
        sawFrame = true;
        frames->insert(frame);
      }
      at += read;
    }
  }
  close(fd);
  return sawFrame || !sawPresent;
}

}  // namespace

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  if (!(in >> load)) return -1;
  return load;
}

std::vector<int> MachineProcesses::List() {
  std::vector<int> out;
  std::set<int> present;
  const int self = static_cast<int>(getpid());
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (!IsPid(name)) continue;
    const int pid = std::atoi(name.c_str());
    if (pid == self) continue;
    present.insert(pid);
    auto known = known_.find(pid);
    if (known == known_.end()) {
      const std::string env = ProcText("/proc/" + name + "/environ");
      bool ours = false;
      for (size_t at = 0; at < env.size();) {
        const size_t end = std::min(env.find('\0', at), env.size());
        if (env.compare(at, end - at, mark_) == 0 && end - at == mark_.size()) ours = true;
        at = end + 1;
      }
      // A process whose environment cannot be read yet (one being made) is looked at again; a
      // kernel thread has none and no image.
      if (env.empty() && !ImageName(pid).empty()) continue;
      known = known_.emplace(pid, ours).first;
    }
    if (!known->second) continue;
    const std::string image = ImageName(pid);
    if (image == "winsim" || image == "sh" || image == "bash" || image == "dash" || image == "fake-services") continue;
    out.push_back(pid);
  }
  for (auto it = known_.begin(); it != known_.end();) it = present.count(it->first) ? std::next(it) : known_.erase(it);
  return out;
}

MemorySample SampleMemory(const std::vector<int>& pids) {
  MemorySample sample;
  std::unordered_set<unsigned long long> frames;
  for (int pid : pids) {
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string rollup = ProcText(base + "/smaps_rollup");
    if (rollup.empty()) continue;
    if (!AddFrames(pid, &frames)) sample.framesKnown = false;
    const long rss = Field(rollup, "Rss:");
    const long own = Field(rollup, "Private_Clean:") + Field(rollup, "Private_Dirty:") + Field(rollup, "Private_Hugetlb:");
    sample.rssKiB += rss;
    sample.privateKiB += own;
    const std::string args = ProcText(base + "/cmdline");
    std::string program = args.substr(0, args.find('\0'));
    program = program.substr(program.find_last_of("/\\") + 1);
    // A process on its way out has given up its arguments, not its name.
    if (program.empty()) {
      program = ProcText(base + "/comm");
      program = "[" + program.substr(0, program.find('\n')) + "]";
    }
    char figures[64];
    std::snprintf(figures, sizeof figures, " %.1f/%.1f MB", rss / 1024.0, own / 1024.0);
    sample.parts += (sample.parts.empty() ? "" : ", ") + program + figures;
  }
  sample.unionKiB = static_cast<long>(frames.size() * static_cast<size_t>(sysconf(_SC_PAGESIZE)) / 1024);
  return sample;
}

Activity ActivityOf(int pid) {
  Activity activity;
  std::error_code ec;
  for (const auto& task : stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = ProcText(task.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields counted from 3 (the state): utime is 14, stime 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    const std::string status = ProcText(task.path().string() + "/status");
    activity.cpuTicks += utime + stime;
    activity.switches += static_cast<unsigned long long>(Field(status, "voluntary_ctxt_switches:") +
                                                         Field(status, "nonvoluntary_ctxt_switches:"));
    ++activity.threads;
    activity.alive = true;
  }
  return activity;
}

long TicksPerSecond() { return sysconf(_SC_CLK_TCK); }

std::string CommandLineOf(int pid, size_t width) {
  std::string args = ProcText("/proc/" + std::to_string(pid) + "/cmdline");
  while (!args.empty() && args.back() == '\0') args.pop_back();
  // The program by its file name: its folder is the machine's, which says nothing here.
  const size_t programEnd = std::min(args.find('\0'), args.size());
  const size_t name = args.find_last_of("/\\", programEnd == 0 ? 0 : programEnd - 1);
  if (name != std::string::npos && name < programEnd) args.erase(0, name + 1);
  std::replace(args.begin(), args.end(), '\0', ' ');
  if (args.size() > width) args = args.substr(0, width - 3) + "...";
  return args;
}

void EndProcesses(const std::vector<int>& pids) {
  for (int pid : pids) kill(pid, SIGKILL);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int pid : pids) {
    while (std::chrono::steady_clock::now() < end && kill(pid, 0) == 0 &&
           ProcText("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace bench
