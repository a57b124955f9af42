// What an installation leaves running costs while nothing happens. After a "/quiet" installation
// in a new machine, every process of the machine still there is watched over a window: its CPU
// time (utime + stime) and its wake-ups (voluntary + nonvoluntary context switches), each summed
// over its threads (/proc/PID/task/*).
//
//   build/bin/idle_bench [runs=3] [seconds=20]
//
// Prints the load before each run and, per process left, its command line, threads, CPU share of
// one core and wake-ups a second. Goal for each: at most 0.1 % of a core and at most 1 wake-up a
// second (an absolute goal: there is no floor); the exit status is 2 when a process misses it.
#include "proc_sampler.h"

#include <quiet_run.h>

#include <winsim/strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

using e2e::QuietRun;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const double ticks = static_cast<double>(bench::TicksPerSecond());
  bool met = true;
  std::printf("after \"%s\" /quiet, each process of the machine left, over %d s\n",
              winsim::ToUtf8(QuietRun::kInstaller).c_str(), seconds);
  for (int run = 0; run < runs; ++run) {
    QuietRun quiet;
    quiet.ServeModules();
    const double load = bench::LoadAverage();
    const long code = quiet.Run(L"/quiet");
    if (code != 0) {
      std::fprintf(stderr, "the quiet run ended with %ld:\n%s\n", code, quiet.RunLog().c_str());
      return 1;
    }
    bench::MachineProcesses machine(std::getenv("WINSIM_ROOT"));
    // What ends on its own just after the run is not what it leaves behind.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::vector<int> left = machine.List();
    std::map<int, bench::Activity> before;
    for (int pid : left) before[pid] = bench::ActivityOf(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<int> all = machine.List();

    std::printf("run %d (load %.2f): %zu process%s left\n", run + 1, load, left.size(), left.size() == 1 ? "" : "es");
    for (int pid : all) {
      if (!before.count(pid)) before[pid] = bench::Activity();  // started during the window: all it did
    }
    for (const auto& [pid, was] : before) {
      const bench::Activity now = bench::ActivityOf(pid);
      const std::string line = bench::CommandLineOf(pid);
      if (!now.alive) {
        std::printf("  %7d ended during the window\n", pid);
        continue;
      }
      const double cpu = static_cast<double>(now.cpuTicks - was.cpuTicks) / ticks / window * 100;
      const double wakeups = static_cast<double>(now.switches - was.switches) / window;
      const bool ok = cpu <= 0.1 && wakeups <= 1.0;
      met = met && ok;
      std::printf("  %7d %-60s %2d threads  CPU %6.3f %%  %7.2f wake-ups/s  %s%s\n", pid, line.c_str(), now.threads, cpu,
                  wakeups, ok ? "ok" : "MISSED", was.alive ? "" : " (started during the window)");
    }
    std::fflush(stdout);
    all.insert(all.end(), left.begin(), left.end());
    bench::EndProcesses(all);
  }
  std::printf("goal: every process left at most 0.1 %% of a core and 1 wake-up a second: %s\n", met ? "met" : "missed");
  return met ? 0 : 2;
}
