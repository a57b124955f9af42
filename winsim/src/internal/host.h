// Helpers shared by winsim's areas; never seen above the boundary.
#pragma once

#include <string>
#include <vector>

namespace winsim::detail {

// Hooks of a new machine, in the order they run.
void InitNewRegistry();      // registry area: base keys of a new machine
void InstallSystemTools(bool refresh);  // kernel area: cmd.exe, msiexec.exe... into System32
void InitTrustedRoots();                // trust area: the roots that $WINSIM_TRUSTED_ROOTS_DIR names

// The folder that holds winsim's built tools on the host ($WINSIM_BIN_DIR, else the build's).
std::string ToolsBinDir();

// Copies a host file (hard link where possible); true on success.
bool CopyHostFile(const std::string& from, const std::string& to);

// Reads a file of /proc whole. A process that ends while it is read makes the read fail with
// ESRCH; that is an answer like any other here, never an exception: false, and *text holds what
// was read before.
bool ReadProcFile(const std::string& path, std::string* text);

// The fields of /proc/<pid>/stat after the command name: [0] state, [1] ppid, ... [19] start
// time. Empty when the process is gone or the line cannot be read.
std::vector<std::string> ProcStatFields(int pid);

// The processes that can hold the machine's files: those whose image lies in the machine or that
// were started in it (WINSIM_ROOT), and this process's descendants. The machine keeps their list
// (machine_processes.cpp); other processes of the host are looked at once, when they are new.
std::vector<int> MachineProcessIds();
// Enters this process in the machine's list when it belongs to the machine (idempotent); it
// leaves the list when it exits. Nothing happens for a machine that does not exist yet.
void JoinMachineProcesses(const std::string& root);
void LeaveMachineProcesses();
// Enters a child that CreateProcessW started in the machine.
void RegisterMachineProcess(int pid);
// The machine's own programs among those processes: the ones it started (CreateProcessW), the
// ones run from its drives, and the children of either.
std::vector<int> MachineProgramIds();
// A new machine's list starts with the processes the host starts from now on.
void StartMachineProcesses(const std::string& root);

// Marks the processes that the calling thread forks while the object lives, until they exec:
// the descriptors of such a copy are this process's, copied by the fork, and no opens of its own
// (who holds a file passes them over). A copy that never execs (the installer engine's package
// readers) keeps the mark for its life.
class ForkMark {
 public:
  ForkMark();
  ~ForkMark();
  ForkMark(const ForkMark&) = delete;
  ForkMark& operator=(const ForkMark&) = delete;

 private:
  char name_[16] = {};
  bool named_ = false;
  int pid_ = 0;  // a copy that leaves the object's scope keeps its mark
};
// Whether the process is a copy made under a ForkMark that has not exec'd since.
bool MarkedCopy(int pid);

// errno to a Windows status code.
unsigned ErrnoToWin32(int err);

}  // namespace winsim::detail
