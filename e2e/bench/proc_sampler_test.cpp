// What the benches read of a machine's processes: which processes are the machine's, the memory
// they hold together, and how often they wake.
#include "proc_sampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr size_t kMB = 1 << 20;

// A host program started with the given environment, ended and reaped when it goes.
struct Child {
  pid_t pid = -1;
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  }
  explicit Child(pid_t forked) : pid(forked) {}
  ~Child() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

bool Contains(const std::vector<int>& pids, pid_t pid) {
  for (int p : pids)
    if (p == pid) return true;
  return false;
}

void Touch(char* memory, size_t bytes, char value) {
  for (size_t at = 0; at < bytes; at += 4096) memory[at] = value;
}

}  // namespace

TEST(MachineProcesses, AreThoseStartedWithTheMachinesRootAndNoDriver) {
  const std::string root = "/nowhere/bench-machine-" + std::to_string(getpid());
  const std::string path = "PATH=/usr/bin:/bin";
  Child ours({"sleep", "30"}, {path, "WINSIM_ROOT=" + root});
  Child longer({"sleep", "30"}, {path, "WINSIM_ROOT=" + root + "-other"});
  Child shorter({"sleep", "30"}, {path, "WINSIM_ROOT=" + root.substr(0, root.size() - 1)});
  Child none({"sleep", "30"}, {path});
  Child shell({"sh", "-c", "sleep 30; true"}, {path, "WINSIM_ROOT=" + root});
  ASSERT_GT(ours.pid, 0);
  ASSERT_GT(shell.pid, 0);
  bench::MachineProcesses machine(root);
  std::vector<int> listed;
  // The shell's own child, started with the machine's root, is the machine's.
  auto shellChild = [&] {
    for (int pid : listed)
      if (pid != ours.pid) return true;
    return false;
  };
  // A child is the new program once its environment reads as its own; the shell starts its
  // own child later still on a loaded host.
  for (int i = 0; i < 500 && !(Contains(listed, ours.pid) && shellChild()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    listed = machine.List();
  }
  EXPECT_TRUE(Contains(listed, ours.pid));
  EXPECT_TRUE(shellChild());
  for (pid_t other : {longer.pid, shorter.pid, none.pid, shell.pid, getpid()}) EXPECT_FALSE(Contains(listed, other)) << other;
}

TEST(SampleMemory, CountsAPageSharedByTwoProcessesOnceAndOnlyPrivatePagesAsPrivate) {
  const size_t shared = 24 * kMB, own = 8 * kMB;
  char* both = static_cast<char*>(mmap(nullptr, shared, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(both, MAP_FAILED);
  Touch(both, shared, 1);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t forked = fork();
  if (forked == 0) {
    // The child's own pages, then it waits to be ended.
    char* mine = static_cast<char*>(mmap(nullptr, own, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (mine == MAP_FAILED) _exit(1);
    for (size_t at = 0; at < own; at += 4096) mine[at] = 2;
    for (size_t at = 0; at < shared; at += 4096) both[at] = 3;  // written, still the same pages
    char done = 1;
    if (write(ready[1], &done, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  Child child(forked);
  ASSERT_GT(child.pid, 0);
  char done = 0;
  ASSERT_EQ(read(ready[0], &done, 1), 1);
  close(ready[0]);
  close(ready[1]);

  const bench::MemorySample alone = bench::SampleMemory({getpid()});
  const bench::MemorySample pair = bench::SampleMemory({getpid(), child.pid});
  if (!pair.framesKnown) GTEST_SKIP() << "the host hides physical frames from this user";
  const long sharedKiB = static_cast<long>(shared / 1024), ownKiB = static_cast<long>(own / 1024);
  // The child adds its own pages and what it copied on write, never the shared pages again.
  EXPECT_GE(pair.unionKiB - alone.unionKiB, ownKiB);
  EXPECT_LT(pair.unionKiB - alone.unionKiB, ownKiB + 4 * 1024);
  EXPECT_GE(alone.unionKiB, sharedKiB);
  // Each resident set counts the shared pages; their sum counts them twice.
  EXPECT_GE(pair.rssKiB - pair.unionKiB, sharedKiB);
  // Pages mapped by both are nobody's private pages; the child's own are.
  EXPECT_GE(pair.privateKiB - alone.privateKiB, ownKiB);
  EXPECT_LT(pair.privateKiB, pair.unionKiB - sharedKiB);
  munmap(both, shared);
}

TEST(ActivityOf, SumsTheWakeUpsOfEveryThreadAndCountsNoneForASleeper) {
  Child sleeper({"sleep", "30"}, {"PATH=/usr/bin:/bin"});
  ASSERT_GT(sleeper.pid, 0);
  // A thread of this process wakes every 5 ms while the main thread sleeps.
  std::atomic<bool> stop{false};
  std::thread waker([&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const bench::Activity sleeperBefore = bench::ActivityOf(sleeper.pid), selfBefore = bench::ActivityOf(getpid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const bench::Activity sleeperAfter = bench::ActivityOf(sleeper.pid), selfAfter = bench::ActivityOf(getpid());
  stop = true;
  waker.join();
  ASSERT_TRUE(sleeperAfter.alive);
  EXPECT_EQ(sleeperAfter.threads, 1);
  EXPECT_LE(sleeperAfter.switches - sleeperBefore.switches, 1u);
  EXPECT_EQ(selfAfter.threads, 2);
  EXPECT_GE(selfAfter.switches - selfBefore.switches, 50u);

  const pid_t gone = sleeper.pid;
  kill(gone, SIGKILL);
  waitpid(gone, nullptr, 0);
  sleeper.pid = -1;
  EXPECT_FALSE(bench::ActivityOf(gone).alive);
}
