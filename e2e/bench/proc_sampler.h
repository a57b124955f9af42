// What the benches read of a machine's processes from /proc: which host processes are the
// machine's, the memory they hold together, and what they do while nothing happens.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace bench {

// The host's 1-minute load average, as /proc/loadavg gives it; -1 when unreadable.
double LoadAverage();

// The processes of the machine whose root is given: those started with its WINSIM_ROOT (the
// installer and whatever it starts, copies of itself included), but not the host tools that drive
// a bench (the winsim client, shells, the fake services) nor this process.
class MachineProcesses {
 public:
  explicit MachineProcesses(std::string root) : mark_("WINSIM_ROOT=" + std::move(root)) {}
  // The machine's processes now. A host process is looked at once: its environment is what it was
  // started with, so the answer for a pid stays until the pid goes.
  std::vector<int> List();

 private:
  std::string mark_;
  std::map<int, bool> known_;  // pid -> is the machine's
};

// One look at the memory of a set of processes.
struct MemorySample {
  long unionKiB = 0;    // their resident pages, a physical page counted once however many map it
  long privateKiB = 0;  // the sum of their private pages (Private_Clean + Private_Dirty)
  long rssKiB = 0;      // the sum of their resident set sizes (shared pages counted in each)
  std::string parts;    // "name Rss/private MB, ..." per process
  bool framesKnown = true;  // false when the host hides physical frame numbers (not root)
};
MemorySample SampleMemory(const std::vector<int>& pids);

// What a process has done so far, summed over its threads.
struct Activity {
  unsigned long long cpuTicks = 0;  // utime + stime, in clock ticks
  unsigned long long switches = 0;  // voluntary + nonvoluntary context switches
  int threads = 0;
  bool alive = false;
};
Activity ActivityOf(int pid);
long TicksPerSecond();

// The program (its file name) and arguments of a process, blank-separated and cut to width; ""
// when gone.
std::string CommandLineOf(int pid, size_t width = 60);

// Ends the machine's processes that are left, by pid, and waits briefly for them to go.
void EndProcesses(const std::vector<int>& pids);

}  // namespace bench
