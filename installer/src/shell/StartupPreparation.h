// The work a start without arguments (the user's own) or a quiet installation makes ahead, from
// its first moment, on threads of its own beside its logging, settings and resources: what comes
// later waits for what it needs of it, and writes the records of it in their own place.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace VeldInstaller {

class StartupPreparation {
 public:
  using Task = std::function<void()>;
  using Chain = std::vector<Task>;

  // The process's own for these arguments: none unless there are none or the run is a quiet
  // installation. Its chains: the HTTP library's initialisation; the program's version resource
  // (the first read of its resources) and the check of its settings document. None of them asks
  // a service or writes anything.
  static std::unique_ptr<StartupPreparation> ForProcess(const std::wstring& arguments, bool quietRun);

  // Runs each chain on a thread of its own, its tasks in their order; a task that throws ends
  // its chain. A chain that can have no thread is not run: its work is then made in its place.
  explicit StartupPreparation(std::vector<Chain> chains);
  // Waits for every chain: the process's services must not go while they run.
  ~StartupPreparation();
  StartupPreparation(const StartupPreparation&) = delete;
  StartupPreparation& operator=(const StartupPreparation&) = delete;

 private:
  std::vector<std::thread> threads_;
};

}  // namespace VeldInstaller
