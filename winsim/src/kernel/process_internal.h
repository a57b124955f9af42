// Shared by the process, thread, environment and toolhelp sources of the kernel area.
#pragma once

#include "internal/modules.h"
#include "winsim/process.h"

#include "internal/handles.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace winsim::detail {

// What a parent handed this process through CreateProcessW. The carrier variables are tagged
// with the child's pid and dropped from the Linux environment at the first look, so neither a
// stale copy nor a grandchild ever takes them for its own.
struct StartInfo {
  bool fromParent = false;
  std::wstring commandLine;
  bool hasEnvironment = false;
  std::vector<std::pair<std::wstring, std::wstring>> environment;
  WORD showWindow = SW_SHOWDEFAULT;
  DWORD startFlags = 0;
  std::string handles;  // the file handles it inherited (AdoptInheritedFiles)
};
const StartInfo& ProcessStart();

// Linux environment names that carry the start information.
constexpr const char* kPidVar = "WINSIM_PID";
constexpr const char* kCommandLineVar = "WINSIM_CMDLINE";
constexpr const char* kEnvironmentVar = "WINSIM_WINENV";
constexpr const char* kShowVar = "WINSIM_SHOW";
constexpr const char* kHandlesVar = "WINSIM_HANDLES";

// Entries of the Windows environment, joined for the carrier variable, and back.
using EnvList = std::vector<std::pair<std::wstring, std::wstring>>;
EnvList EnvironmentSnapshot();
std::string EncodeEnvironment(const EnvList& env);
EnvList DecodeEnvironment(const std::string& text);
EnvList ParseEnvironmentBlock(const void* block, bool unicode);
std::wstring LookupEnv(const EnvList& env, const std::wstring& name);
bool FindEnv(const EnvList& env, const std::wstring& name, std::wstring* value);

// Folder of the machine that holds the exit codes of its processes: a Linux status keeps 8 bits.
std::string ProcDir();
std::string ExitCodeFile(int pid);
std::string WatchFile(int pid);  // somebody outside the parent waits for pid's code
void RecordExitCode(DWORD code);
bool ReadExitCodeFile(int pid, DWORD* code);

// The Windows path of a process's image (from /proc), empty when it cannot be read.
std::wstring ImageWindowsPath(int pid);
std::wstring OwnImageWindowsPath();

// Windows splitting of the text after the program name (CommandLineToArgvW's rules).
std::vector<std::wstring> SplitCommandLine(const std::wstring& line);
// Exception codes reported for a process ended by a signal.
DWORD ExitCodeOfSignal(int signal);

// Thread handles: threads of this process and the primary thread of a child.
struct ThreadObjectBase : KernelObject {
  virtual DWORD ThreadId() const = 0;
  virtual bool ExitCode(DWORD* code) = 0;  // false while the thread runs
  virtual DWORD Resume() = 0;              // the previous suspend count, or (DWORD)-1
};
std::shared_ptr<KernelObject> CurrentThreadObject();

}  // namespace winsim::detail
