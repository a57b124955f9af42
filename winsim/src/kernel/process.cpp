// Processes: real host processes started with fork/exec in the same machine. Windows pids are
// host pids. Full 32-bit exit codes travel through a file in the machine's root, because a Linux
// status keeps 8 bits.
#include "kernel/process_internal.h"

#include "internal/host.h"
#include "internal/share.h"
#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/strings.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Provides the Windows calls for starting, watching, ending and naming processes, built on fork,
// exec, pidfds and /proc. CreateProcessW resolves an image, prepares everything the child needs,
// forks, and learns through a pipe whether the exec worked. The handle it returns holds a
// ProcessObject over a ChildState, which reaps the child; OpenProcess shares that state for a
// child still held here and otherwise follows the process through a pidfd and a watch file.
// ExitProcess and TerminateProcess record the exit code before the process ends, so whoever sees
// the end can already read the code.
extern char** environ;

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace winsim::detail {

namespace {

// Ten digits hold the largest 32-bit pid, 2147483647. The fixed width lets a pid be written over a
// placeholder without changing the string's length.
constexpr int kPidDigits = 10;

// Closes the descriptors first..last; safe between fork and exec.
void CloseRange(unsigned first, unsigned last) {
  if (syscall(SYS_close_range, first, last, 0) == 0) return;
  // Where the system call fails, descriptors are closed one at a time. The bound matters because
  // callers pass ~0U as last: without it the loop would walk some four billion numbers. An unknown
  // limit, or one of 65536 and more, is taken as 65536.
  long max = sysconf(_SC_OPEN_MAX);
  const unsigned end = max > 0 && max < 65536 ? static_cast<unsigned>(max) : 65536u;
  for (unsigned fd = first; fd <= last && fd < end; ++fd) close(static_cast<int>(fd));
}

// Pads with zeros to kPidDigits, so pid 1234 gives "0000001234". PutPid must produce the same
// text, since the child patches file names that the parent later builds through this function.
std::string PidText(int pid) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", kPidDigits, pid);
  return buf;
}

// Writes pid over kPidDigits placeholder characters; safe between fork and exec.
void PutPid(char* at, pid_t pid) {
  // Fills from the right, and leading positions become zeros once pid has run out of digits: 1234
  // is written as 4, 3, 2, 1 and then six zeros. No terminator is written, so the text around the
  // digits stays intact.
  for (int i = kPidDigits - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  }
}

// Writes to a temporary name and renames it over the target, so a reader in another process finds
// the old content or the whole new one, never half a number. The pid and thread id in the
// temporary name keep concurrent writers apart.
bool WriteFileAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(syscall(SYS_gettid));
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out.flush()) return false;
  }
  return rename(tmp.c_str(), path.c_str()) == 0;
}

// A zombie has ended but still holds its pid, so kill(pid, 0) succeeds on it. The state letter is
// the first field ProcStatFields yields.
bool IsZombie(int pid) {
  const auto fields = ProcStatFields(pid);
  return !fields.empty() && fields[0] == "Z";
}

// Whether the exit code at `path` was left by an earlier process of this pid: it was written
// before the process holding the pid now began. A code written since is this process's own,
// recorded on its way out before it is seen to end.
bool LeftByAnEarlierOwner(const std::string& path, int pid) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  // With the state letter at index 0, index 19 is the start time, field 22 of /proc/<pid>/stat,
  // counted in clock ticks since boot.
  const auto fields = ProcStatFields(pid);
  if (fields.size() < 20) return false;
  const double startedSinceBoot =
      static_cast<double>(std::strtoull(fields[19].c_str(), nullptr, 10)) / static_cast<double>(sysconf(_SC_CLK_TCK));
  timespec boot{}, now{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  clock_gettime(CLOCK_REALTIME, &now);
  // Wall-clock start is now minus the process's age. With 100 ticks a second, a start at tick 5000
  // is 50 s after boot; if the machine has been up 80 s, the age is 30 s, and a current time of
  // 1000 gives a start of 970. CLOCK_BOOTTIME is used because it counts suspended time, as the
  // start field does.
  const double started = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 -
                         (static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9 - startedSinceBoot);
  const double written = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  // The start is known to a clock tick; a pid comes back to another process far later than that.
  return written < started - 0.05;
}

bool ReadCodeFile(const std::string& path, DWORD* code) {
  std::ifstream in(path);
  unsigned long long value = 0;
  // An absent, empty or non-numeric file gives false and leaves *code untouched, so callers can
  // fall back to another source.
  if (!(in >> value)) return false;
  *code = static_cast<DWORD>(value);
  return true;
}

// What this process knows of a child it started: the child stays a zombie until reaped here.
// Its files stay those of the machine it was started in, whichever machine is current later.
struct ChildState {
  // The pidfd of a child that is not reaped yet names that child and no later owner of its pid.
  explicit ChildState(pid_t p)
      : pid(p), exitFile(ExitCodeFile(p)), watchFile(WatchFile(p)), pidfd(static_cast<int>(syscall(SYS_pidfd_open, p, 0))) {
    if (pidfd >= 0) fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  }
  // Runs when the last handle object sharing this state goes away. An unreaped child is passed to
  // a detached thread, because waiting here would block whoever closes the handle until the child
  // ends.
  ~ChildState() {
    if (pidfd >= 0) close(pidfd);
    std::lock_guard<std::mutex> lock(mutex);
    if (reaped) return;
    // Nobody holds a handle any more: reap it when it ends, as Windows leaves no zombies. The
    // reaper may outlive this process's statics, so it touches nothing but what it owns.
    std::thread([p = pid, exitPath = exitFile, watchPath = watchFile] {
      int status;
      while (waitpid(p, &status, 0) < 0 && errno == EINTR) {
      }
      struct stat st;
      // A watch file means some process opened this pid with OpenProcess and may still read the
      // code, so the exit file is removed only when there is none.
      if (stat(watchPath.c_str(), &st) != 0) unlink(exitPath.c_str());
    }).detach();
  }
  // Reaps the child without blocking and settles its exit code once. The lock keeps two threads
  // from both calling waitpid, where the loser would get an error and lose the status. After true
  // is returned, code no longer changes, which is why ProcessObject::Code can read it without the
  // lock.
  bool Poll() {
    std::lock_guard<std::mutex> lock(mutex);
    if (reaped) return true;
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // Zero means the child has not ended. A stopped child also gives zero, as WUNTRACED is not
    // passed, so a suspended process counts as running.
    if (r == 0) return false;
    reaped = true;
    DWORD recorded = 0;
    // The recorded code wins over the wait status: exit code 259 arrives in the status as 3, and a
    // child ended by TerminateProcess shows just SIGKILL there. The status serves children that
    // recorded nothing.
    bool hasFile = ReadCodeFile(exitFile, &recorded);
    if (hasFile)
      code = recorded;
    else if (r < 0)
      code = 0;  // reaped elsewhere (SIGCHLD ignored): nothing is known
    else if (WIFEXITED(status))
      code = static_cast<DWORD>(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
      code = ExitCodeOfSignal(WTERMSIG(status));
    struct stat st;
    // Other processes cannot reap this child and depend on the file for its code, so it stays
    // while a watch file exists.
    if (stat(watchFile.c_str(), &st) != 0) unlink(exitFile.c_str());
    return true;
  }
  const pid_t pid;
  const std::string exitFile;
  const std::string watchFile;
  const int pidfd;  // readable once the child has ended; -1 where the kernel has no pidfds
  std::mutex mutex;
  bool reaped = false;
  DWORD code = STILL_ACTIVE;
  // Set by CreateProcessW for CREATE_SUSPENDED and cleared by the first Resume, which takes the
  // mutex.
  bool suspended = false;
};

std::mutex g_childrenMutex;
// Maps a pid to the state of a child started here, so that OpenProcess can find it. Weak pointers
// keep the map from holding a child's state alive after its last handle is gone; lock() on such an
// entry gives null. The map is never destroyed, so it stays usable while statics are torn down.
// Hold g_childrenMutex for any access.
std::map<pid_t, std::weak_ptr<ChildState>>& Children() {
  static auto* children = new std::map<pid_t, std::weak_ptr<ChildState>>;
  return *children;
}

// A process behind a handle, in one of three forms: this process (self_), a child started here
// (child_ set, pidfd_ -1), or another process (child_ null, watched by pidfd_ where the kernel
// offers one). Each handle's object carries its own access rights, while objects for the same
// child share one ChildState.
class ProcessObject : public KernelObject {
 public:
  ProcessObject(DWORD pid, DWORD access, std::shared_ptr<ChildState> child, int pidfd, bool self)
      : pid_(pid), access_(access), child_(std::move(child)), pidfd_(pidfd), self_(self) {}
  ~ProcessObject() override {
    if (pidfd_ >= 0) close(pidfd_);
  }
  bool IsWaitable() const override { return true; }
  // An ended process stays signaled, so acquiring it consumes nothing and any number of waiters
  // succeed.
  bool TryAcquire(bool*) override { return Exited(); }
  bool ChangesOutsideProcess() const override { return !self_; }
  // Gives the descriptor that becomes readable at the process's end. False means there is none, as
  // for this process itself or without pidfd support; -1 in *fd means the process has already
  // ended and there is nothing left to watch.
  bool WatchFd(int* fd) override {
    const int watched = child_ ? child_->pidfd : pidfd_;
    if (watched < 0) return false;
    *fd = Exited() ? -1 : watched;
    return true;
  }

  DWORD Pid() const { return pid_; }
  DWORD Access() const { return access_; }
  bool Self() const { return self_; }
  const std::shared_ptr<ChildState>& Child() const { return child_; }

  // Answers whether the process has ended, and remembers a positive answer for a process that is
  // not a child. Remembering matters because the pid may later belong to another process and its
  // exit file may vanish. A child is left to ChildState::Poll, which does its own locking and
  // reaping.
  bool Exited() {
    if (self_) return false;
    if (child_) return child_->Poll();
    std::lock_guard<std::mutex> lock(mutex_);
    if (exited_) return true;
    bool gone;
    if (pidfd_ >= 0) {
      // With a zero timeout poll just samples the pidfd, which is readable once the process has
      // ended, even before its parent reaps it.
      pollfd p{pidfd_, POLLIN, 0};
      gone = poll(&p, 1, 0) > 0;
    } else {
      // Without a pidfd the pid itself is probed. Failure with EPERM still means the process
      // exists, so only ESRCH or the zombie state counts as ended.
      gone = (kill(static_cast<pid_t>(pid_), 0) != 0 && errno == ESRCH) || IsZombie(static_cast<int>(pid_));
    }
    if (!gone) return false;
    exited_ = true;
    // Only the exit file can tell the code of a process that is not our child. If it recorded
    // none, 0 is reported.
    if (!ReadExitCodeFile(static_cast<int>(pid_), &code_)) code_ = 0;
    return true;
  }
  // Calls Exited first because that is what fills in the code; reading either field earlier would
  // give STILL_ACTIVE.
  DWORD Code() {
    if (!Exited()) return STILL_ACTIVE;
    if (child_) return child_->code;
    return code_;
  }
  bool Kill() {
    // A pidfd keeps naming the same process even if its pid is reused. Objects for children have
    // no pidfd_ of their own and signal by pid, which the kernel does not give out again until the
    // child is reaped.
    if (pidfd_ >= 0) return syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0;
    return kill(static_cast<pid_t>(pid_), SIGKILL) == 0;
  }

 private:
  const DWORD pid_;
  const DWORD access_;
  const std::shared_ptr<ChildState> child_;
  const int pidfd_;
  const bool self_;
  std::mutex mutex_;
  bool exited_ = false;
  DWORD code_ = STILL_ACTIVE;
};

// The primary thread of a child: it ends with the process.
class ChildThreadObject : public ThreadObjectBase {
 public:
  explicit ChildThreadObject(std::shared_ptr<ProcessObject> process) : process_(std::move(process)) {}
  bool IsWaitable() const override { return true; }
  bool TryAcquire(bool*) override { return process_->Exited(); }
  bool ChangesOutsideProcess() const override { return true; }
  bool WatchFd(int* fd) override { return process_->WatchFd(fd); }
  DWORD ThreadId() const override { return process_->Pid(); }
  bool ExitCode(DWORD* code) override {
    if (!process_->Exited()) return false;
    *code = process_->Code();
    return true;
  }
  // Returns the previous suspend count, as ResumeThread does: 1 for a child that was still
  // suspended, 0 otherwise. SIGCONT undoes the SIGSTOP the child raised before its exec.
  DWORD Resume() override {
    auto& child = process_->Child();
    if (!child) return 0;
    std::lock_guard<std::mutex> lock(child->mutex);
    if (!child->suspended) return 0;
    child->suspended = false;
    kill(child->pid, SIGCONT);
    return 1;
  }

 private:
  std::shared_ptr<ProcessObject> process_;
};

// The shared object behind the pseudo handle -1, with full access. It is allocated once and never
// freed, so it outlives static destruction.
std::shared_ptr<ProcessObject> SelfObject() {
  static auto* self = new std::shared_ptr<ProcessObject>(
      std::make_shared<ProcessObject>(static_cast<DWORD>(getpid()), PROCESS_ALL_ACCESS, nullptr, -1, true));
  return *self;
}

// Translates the constants returned by GetCurrentProcess and GetCurrentThread into objects. Any
// other value gives null, meaning it is not a pseudo handle.
std::shared_ptr<KernelObject> ResolvePseudo(HANDLE handle) {
  auto value = reinterpret_cast<intptr_t>(handle);
  if (value == -1) return SelfObject();
  if (value == -2) return CurrentThreadObject();
  return nullptr;
}

// Its constructor runs during static initialization and registers ResolvePseudo, so no explicit
// setup call is needed.
struct ResolverInstaller {
  ResolverInstaller() { SetPseudoHandleResolver(&ResolvePseudo); }
} g_resolverInstaller;

// Null both for a handle that resolves to nothing and for one that names another kind of object,
// such as a thread. Callers report either as ERROR_INVALID_HANDLE.
std::shared_ptr<ProcessObject> ProcessOf(HANDLE handle) {
  return std::dynamic_pointer_cast<ProcessObject>(LookupHandle(handle));
}

bool Blank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Sets *host only on success, so FindImage can pass the same output through many candidates and
// end up with the path of the one that matched.
bool IsRegularFile(const std::wstring& windowsPath, std::string* host) {
  auto h = HostPath(windowsPath);
  struct stat st;
  if (!h || stat(h->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (host) *host = *h;
  return true;
}

std::wstring LastComponent(const std::wstring& path) {
  // The colon counts as a separator too, so the drive-relative "C:tool.exe" gives "tool.exe".
  size_t slash = path.find_last_of(L"\\/:");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring Extension(const std::wstring& path) {
  // Looks at the last component alone: in "C:\my.dir\tool" the dot belongs to the directory and
  // the extension is empty. The result keeps its dot and is in lower case, ready to compare with
  // L".bat".
  std::wstring name = LastComponent(path);
  size_t dot = name.rfind(L'.');
  std::wstring ext = dot == std::wstring::npos ? std::wstring() : name.substr(dot);
  for (auto& c : ext) c = static_cast<wchar_t>(towlower(c));
  return ext;
}

std::wstring ParentOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L'\\');
  if (slash == std::wstring::npos) return path;
  // A backslash at index 2 is the one after the drive, and it must stay: the parent of "C:\x.exe"
  // is "C:\", whereas "C:" would mean the drive's current directory.
  if (slash == 2) return path.substr(0, 3);
  return path.substr(0, slash);
}

// Windows' search order for a program named on a command line.
bool FindImage(const std::wstring& name, const EnvList& env, std::wstring* found, std::string* host) {
  if (name.empty()) return false;
  std::wstring file = name;
  // A trailing dot asks for a name without extension: "tool." looks for "tool", while plain "tool"
  // looks for "tool.exe". A name that has an extension is taken as it stands.
  if (file.back() == L'.')
    file.pop_back();
  else if (Extension(file).empty())
    file += L".exe";
  // A name with any path separator is resolved directly, and the directory search is skipped even
  // if the file is not found.
  if (file.find_first_of(L"\\/:") != std::wstring::npos) {
    auto full = FullWindowsPath(file);
    if (!full || !IsRegularFile(*full, host)) return false;
    *found = *full;
    return true;
  }
  std::vector<std::wstring> dirs;
  std::wstring own = OwnImageWindowsPath();
  if (!own.empty()) dirs.push_back(ParentOf(own));
  dirs.push_back(CurrentWindowsDirectory());
  dirs.push_back(SystemDirectory());
  dirs.push_back(WindowsDirectory());
  std::wstring path = LookupEnv(env, L"PATH");
  size_t start = 0;
  // The loop runs while start <= size, so the last entry is handled without a trailing semicolon;
  // start then becomes size + 1 and ends it. Surrounding quotes are stripped and empty entries
  // dropped, which also keeps dir.back() below from being called on an empty PATH entry.
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) dirs.push_back(dir);
    start = end + 1;
  }
  for (const auto& dir : dirs) {
    std::wstring candidate = dir + (dir.back() == L'\\' ? L"" : L"\\") + file;
    auto full = FullWindowsPath(candidate);
    if (full && IsRegularFile(*full, host)) {
      *found = *full;
      return true;
    }
  }
  return false;
}

// The image of a command line: a quoted name, or the shortest run of blank-separated words that
// names a program ("C:\Program Files\x.exe" unquoted tries "C:\Program" first, as Windows does).
bool ImageOfCommandLine(const std::wstring& line, const EnvList& env, std::wstring* found, std::string* host) {
  size_t i = 0;
  while (i < line.size() && Blank(line[i])) ++i;
  if (i < line.size() && line[i] == L'"') {
    // Without a closing quote the rest of the line is the name. A quoted name gets a single
    // attempt, with no shorter or longer variants.
    size_t close = line.find(L'"', i + 1);
    std::wstring name = line.substr(i + 1, close == std::wstring::npos ? std::wstring::npos : close - i - 1);
    return FindImage(name, env, found, host);
  }
  for (size_t k = i; k <= line.size(); ++k) {
    if (k == line.size() || Blank(line[k])) {
      // The check on the preceding character skips repeated blanks, so "a  b" tries "a" and "a  b"
      // but not "a" with a blank behind it. An empty or all-blank line makes no attempt and
      // returns false.
      if (k > i && !Blank(line[k - 1]) && FindImage(line.substr(i, k - i), env, found, host)) return true;
    }
  }
  return false;
}

// Our images are host executables; anything else cannot run here, as a foreign binary on Windows.
DWORD CheckExecutable(const std::string& host) {
  int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoToWin32(errno);
  char magic[4] = {0, 0, 0, 0};
  ssize_t n = read(fd, magic, sizeof magic);
  close(fd);
  bool elf = n == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
  // A script is accepted by its "#!" start, since execve hands such a file to the interpreter it
  // names.
  bool script = n >= 2 && magic[0] == '#' && magic[1] == '!';
  if (!elf && !script) return ERROR_BAD_EXE_FORMAT;
  // Windows needs no execute bit: a copied program must run all the same.
  if (access(host.c_str(), X_OK) != 0) {
    struct stat st;
    if (stat(host.c_str(), &st) == 0) chmod(host.c_str(), st.st_mode | S_IXUSR | S_IXGRP | S_IXOTH);
  }
  return ERROR_SUCCESS;
}

DWORD WinErrorOfExec(int err) {
  switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case EACCES: return ERROR_ACCESS_DENIED;
    // Also the result of a failed chdir in the child, which is reported as ENOTDIR whatever its
    // cause.
    case ENOTDIR: return ERROR_DIRECTORY;
    default: return ErrnoToWin32(err);
  }
}

// Tells whether an environment entry is one of the variables that carry start data from parent to
// child. The '=' must follow the name directly, so a longer name with the same beginning is not
// taken for one. CreateProcessW drops these entries and adds its own, so a child does not see its
// grandparent's values.
bool IsCarrier(const char* entry) {
  for (const char* name : {kPidVar, kCommandLineVar, kEnvironmentVar, kShowVar, kHandlesVar, "WINSIM_ROOT"}) {
    size_t len = std::strlen(name);
    if (std::strncmp(entry, name, len) == 0 && entry[len] == '=') return true;
  }
  return false;
}

}  // namespace

std::string ProcDir() { return MachineRoot() + "/.proc"; }
// CreateProcessW spells this name and the watch file's out again with zeros in place of the pid,
// so a change to either format must be made there too.
std::string ExitCodeFile(int pid) { return ProcDir() + "/exit-" + PidText(pid); }
std::string WatchFile(int pid) { return ProcDir() + "/watch-" + PidText(pid); }

bool ReadExitCodeFile(int pid, DWORD* code) { return ReadCodeFile(ExitCodeFile(pid), code); }

// Leaves the full 32-bit code where a parent or watcher will look. It must run before the process
// ends, because a reader looks for the file as soon as it sees the end.
void RecordExitCode(DWORD code) {
  int pid = getpid();
  struct stat st;
  // Only a parent or a watcher reads it; a process started from Linux leaves nothing behind.
  if (!ProcessStart().fromParent && stat(WatchFile(pid).c_str(), &st) != 0) return;
  mkdir(ProcDir().c_str(), 0755);
  WriteFileAtomically(ExitCodeFile(pid), std::to_string(code) + "\n");
}

// Used for children that ended by a signal without a recorded code. TerminateProcess writes the
// caller's code first, so its SIGKILL does not normally reach the default case.
DWORD ExitCodeOfSignal(int signal) {
  switch (signal) {
    case SIGSEGV:
    case SIGBUS: return 0xC0000005u;  // STATUS_ACCESS_VIOLATION
    case SIGILL: return 0xC000001Du;  // STATUS_ILLEGAL_INSTRUCTION
    case SIGFPE: return 0xC0000094u;  // STATUS_INTEGER_DIVIDE_BY_ZERO
    case SIGABRT: return 3;           // what abort() leaves on Windows
    default: return 1;                // ended from outside, as by Task Manager
  }
}

// Reads the image from the /proc exe link and returns an empty string if the link cannot be read,
// as for a process that is gone or not accessible. readlink adds no terminator, hence the explicit
// length.
std::wstring ImageWindowsPath(int pid) {
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::wstring();
  std::string host(buf, static_cast<size_t>(n));
  // Linux appends this suffix to the link when the running file has been unlinked; without cutting
  // it the result would name a file that never existed.
  const std::string deleted = " (deleted)";
  if (host.size() > deleted.size() && host.compare(host.size() - deleted.size(), deleted.size(), deleted) == 0)
    host.resize(host.size() - deleted.size());
  return WindowsPathOfHost(host);
}

std::wstring OwnImageWindowsPath() { return ImageWindowsPath(getpid()); }

}  // namespace winsim::detail

using namespace winsim;
using namespace winsim::detail;

// Works in stages: find the image, check it, build arguments and environment, fork, then wait on a
// pipe for the exec's outcome. An applicationName is taken as a path, with no search and no added
// ".exe"; without one the image comes from the command line.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                    LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation) {
  if ((!applicationName && !commandLine) || !startupInfo || !processInformation ||
      ((creationFlags & DETACHED_PROCESS) && (creationFlags & CREATE_NEW_CONSOLE))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  EnsureMachine();
  ProcessStart();  // the carrier variables of this process never reach the child
  std::wstring line = commandLine ? std::wstring(commandLine) : std::wstring(applicationName);
  EnvList parentEnv = EnvironmentSnapshot();
  EnvList childEnv = environment ? ParseEnvironmentBlock(environment, creationFlags & CREATE_UNICODE_ENVIRONMENT)
                                 : parentEnv;

  std::wstring image;
  std::string host;
  if (applicationName) {
    auto full = FullWindowsPath(applicationName);
    if (!full || !IsRegularFile(*full, &host)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
    image = *full;
  } else if (!ImageOfCommandLine(line, parentEnv, &image, &host)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  std::wstring childLine = line;
  std::wstring ext = Extension(image);
  if (ext == L".bat" || ext == L".cmd") {
    // Windows runs a batch file through the command interpreter.
    std::wstring cmd = SystemDirectory() + L"\\cmd.exe";
    if (!IsRegularFile(cmd, &host)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
    image = *FullWindowsPath(cmd);
    // The original line becomes the argument of /c: "run.bat a b" turns into
    // C:\Windows\system32\cmd.exe /c "run.bat a b". host already points at cmd.exe from the check
    // above, so that is what gets executed.
    childLine = L"C:\\Windows\\system32\\cmd.exe /c \"" + line + L"\"";
  }
  if (DWORD err = CheckExecutable(host)) {
    SetLastError(err);
    return FALSE;
  }
  std::string cwdHost;
  if (currentDirectory && *currentDirectory) {
    auto h = HostPath(currentDirectory);
    struct stat st;
    if (!h || stat(h->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_DIRECTORY);
      return FALSE;
    }
    cwdHost = *h;
  }

  // Everything the child needs is made before fork: it may only patch in its own pid.
  std::vector<std::string> args;
  // The first argument is the host path, because execve takes argv[0] as the file to run. The
  // split line therefore contributes from index 1 on, and the complete Windows line travels
  // separately in kCommandLineVar.
  args.push_back(host);
  auto split = SplitCommandLine(childLine);
  for (size_t k = 1; k < split.size(); ++k) args.push_back(ToUtf8(split[k]));
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envs;
  // The child's real environment is the host's, without old carriers. The Windows environment,
  // whether given by the caller or copied from this process, travels encoded in a single variable.
  for (char** e = environ; e && *e; ++e)
    if (!IsCarrier(*e)) envs.push_back(*e);
  envs.push_back(std::string("WINSIM_ROOT=") + MachineRoot());
  // Ten zeros hold the place of the child's pid, which is unknown until the fork and is patched in
  // by the child itself.
  envs.push_back(std::string(kPidVar) + "=" + std::string(kPidDigits, '0'));
  const size_t pidVarIndex = envs.size() - 1;
  envs.push_back(std::string(kCommandLineVar) + "=" + ToUtf8(childLine));
  envs.push_back(std::string(kEnvironmentVar) + "=" + EncodeEnvironment(childEnv));
  envs.push_back(std::string(kShowVar) + "=" + std::to_string(startupInfo->dwFlags) + ":" +
                 std::to_string(startupInfo->wShowWindow));
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* pidDigits = envs[pidVarIndex].data() + std::strlen(kPidVar) + 1;

  mkdir(ProcDir().c_str(), 0755);
  std::string exitPath = ProcDir() + "/exit-" + std::string(kPidDigits, '0');
  std::string watchPath = ProcDir() + "/watch-" + std::string(kPidDigits, '0');
  char* exitDigits = exitPath.data() + exitPath.size() - kPidDigits;
  char* watchDigits = watchPath.data() + watchPath.size() - kPidDigits;

  // Standard streams: none without a console, else the given handles or ours.
  int stdFds[3] = {-1, -1, -1};
  int nullFd = -1;
  bool noConsole = creationFlags & (CREATE_NO_WINDOW | DETACHED_PROCESS);
  if (noConsole || (startupInfo->dwFlags & STARTF_USESTDHANDLES)) {
    nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int& fd : stdFds) fd = nullFd;
  }
  if (startupInfo->dwFlags & STARTF_USESTDHANDLES) {
    HANDLE given[3] = {startupInfo->hStdInput, startupInfo->hStdOutput, startupInfo->hStdError};
    for (int k = 0; k < 3; ++k)
      if (auto obj = LookupHandle(given[k]); obj && obj->HostFd() >= 0) stdFds[k] = obj->HostFd();
  }
  const bool suspended = creationFlags & CREATE_SUSPENDED;

  // Reports the exec's outcome. Both ends are close-on-exec, so a successful exec closes the
  // child's write end and the parent reads end of file; a failed one sends an errno value first.
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    if (nullFd >= 0) close(nullFd);
    SetLastError(ErrnoToWin32(errno));
    return FALSE;
  }
  // The opens a child inherits: those of this process made inheritable, when it asks for them.
  std::vector<int> inherited;
  // Stays -1 if the fork fails or is never reached, which the parent checks further down.
  pid_t pid = -1;
  std::vector<int> keep;  // what the child keeps beyond its standard streams, in order
  // Runs on both sides of the fork. The parent returns with pid set; the child never leaves the
  // lambda, ending in execve or _exit. Lists are copied and sorted before the fork because another
  // thread may hold the allocator's lock at that moment, and the child's copy of that lock would
  // never be released.
  auto start = [&] {
    keep = inherited;
    keep.push_back(pipeFds[1]);
    std::sort(keep.begin(), keep.end());
    ForkMark mark;
    pid = fork();
    if (pid != 0) return;
    pid_t me = getpid();
    PutPid(pidDigits, me);
    PutPid(exitDigits, me);
    PutPid(watchDigits, me);
    // Files left by an earlier process of the same pid are removed before the new program can run,
    // so a later read cannot mistake an old code for this child's.
    unlink(exitPath.c_str());
    unlink(watchPath.c_str());
    sigset_t none;
    sigemptyset(&none);
    // A blocked mask and ignored signals survive an exec, so both are reset; otherwise the new
    // program would start with this process's signal settings.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    for (int k = 0; k < 3; ++k)
      if (stdFds[k] >= 0) dup2(stdFds[k], k);
    int err = 0;
    if (!cwdHost.empty() && chdir(cwdHost.c_str()) != 0) err = ENOTDIR;
    // Windows hands a child no handles it did not ask for. The copies of this process's
    // descriptors go before the exec, while the child is still known as a copy: an exec closes
    // them only after the child is its new program.
    int from = 3;
    // Closes the gaps between the sorted descriptors. With 5 and 8 to keep, it closes 3 to 4, then
    // 6 to 7, and the call after the loop closes 9 and up. Duplicates and descriptors below 3
    // change nothing. The list must be sorted, or a kept descriptor could fall into a closed gap.
    for (int fd : keep) {
      if (fd > from) CloseRange(from, fd - 1);
      if (fd >= from) from = fd + 1;
    }
    CloseRange(from, ~0U);
    // Clears close-on-exec on what the child is to inherit. The pipe keeps its flag, since its
    // closing at exec is the sign of success.
    for (int fd : inherited) fcntl(fd, F_SETFD, 0);
    if (!err) {
      if (suspended) {
        // The parent blocks until the pipe's write end is closed. Without this close a suspended
        // child would keep CreateProcessW from returning, and nobody would hold the handle needed
        // to resume it.
        close(pipeFds[1]);
        raise(SIGSTOP);
      }
      execve(argv[0], argv.data(), envp.data());
      err = errno;
    }
    ssize_t ignored = write(pipeFds[1], &err, sizeof err);
    (void)ignored;
    // _exit skips exit handlers and stream buffers, which here are copies of the parent's; running
    // them would write pending output twice.
    _exit(127);
  };
  if (inheritHandles) {
    // The fork takes place inside this callback, once the inheritable descriptors are known. Each
    // is kept open in the child, and those with a description are also listed in kHandlesVar as
    // "fd:description" entries joined by semicolons.
    HandOverInheritable([&](const std::vector<std::pair<int, std::string>>& holds) {
      std::string handed;
      for (const auto& [fd, description] : holds) {
        inherited.push_back(fd);
        if (!description.empty()) handed += (handed.empty() ? "" : ";") + std::to_string(fd) + ":" + description;
      }
      if (!handed.empty()) {
        envs.push_back(std::string(kHandlesVar) + "=" + handed);
        // Adding to envs may move its strings, which leaves the pointers in envp and pidDigits
        // dangling. Both are rebuilt before the fork; a further variable added here would need the
        // same.
        envp.clear();
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        pidDigits = envs[pidVarIndex].data() + std::strlen(kPidVar) + 1;
      }
      start();
      return pid > 0;
    });
  } else {
    start();
  }
  // The parent must drop its own write end before reading, or the read would never see end of
  // file.
  close(pipeFds[1]);
  if (nullFd >= 0) close(nullFd);
  if (pid < 0) {
    close(pipeFds[0]);
    SetLastError(ErrnoToWin32(errno));
    return FALSE;
  }
  int childErr = 0;
  ssize_t got;
  while ((got = read(pipeFds[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  close(pipeFds[0]);
  // A full int means chdir or exec failed, and the child is reaped at once because no handle will
  // ever stand for it. End of file means the new program is in place or the child is suspended
  // before its exec.
  if (got == static_cast<ssize_t>(sizeof childErr)) {
    int status;
    waitpid(pid, &status, 0);
    SetLastError(WinErrorOfExec(childErr));
    return FALSE;
  }
  RegisterMachineProcess(pid);
  auto child = std::make_shared<ChildState>(pid);
  child->suspended = suspended;
  {
    std::lock_guard<std::mutex> lock(g_childrenMutex);
    Children()[pid] = child;
  }
  // The pidfd is left at -1 because the shared ChildState already owns one.
  auto process = std::make_shared<ProcessObject>(static_cast<DWORD>(pid), PROCESS_ALL_ACCESS, child, -1, false);
  processInformation->hProcess = InsertHandle(process);
  processInformation->hThread = InsertHandle(std::make_shared<ChildThreadObject>(process));
  processInformation->dwProcessId = static_cast<DWORD>(pid);
  // On Linux the first thread's id equals the pid, so this matches what GetCurrentThreadId returns
  // on the child's main thread.
  processInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

void GetStartupInfoW(LPSTARTUPINFOW info) {
  if (!info) return;
  std::memset(info, 0, sizeof *info);
  info->cb = sizeof *info;
  const StartInfo& start = ProcessStart();
  // Other start flags are masked out, so a program is not told of standard handles or other fields
  // that are zero here.
  info->dwFlags = start.startFlags & STARTF_USESHOWWINDOW;
  info->wShowWindow = start.showWindow;
}

void ExitProcess(UINT exitCode) {
  // Recorded first, since the exit status below keeps 8 bits: code 259 ends as status 3, while the
  // file holds 259.
  RecordExitCode(exitCode);
  LeaveMachineProcesses();
  std::cout.flush();
  std::cerr.flush();
  std::wcout.flush();
  // _exit runs no destructors or exit handlers, so buffered output would be lost without these
  // flushes. The null argument flushes all open C output streams.
  std::fflush(nullptr);
  _exit(static_cast<int>(exitCode & 0xFF));
}

BOOL TerminateProcess(HANDLE handle, UINT exitCode) {
  auto process = ProcessOf(handle);
  if (!process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Does not return. For this process neither the access rights nor the exit state is checked.
  if (process->Self()) ExitProcess(exitCode);
  if (!(process->Access() & PROCESS_TERMINATE) || process->Exited()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  int pid = static_cast<int>(process->Pid());
  mkdir(ProcDir().c_str(), 0755);
  // Written before the kill, because a waiter may see the end and read the file immediately;
  // written afterwards, the code could be missed and the signal's value reported.
  WriteFileAtomically(ExitCodeFile(pid), std::to_string(exitCode) + "\n");
  if (!process->Kill()) {
    // errno is taken before unlink can change it. ESRCH means the process ended since the check
    // above, and gets the same error as one already ended. The file is removed because the code in
    // it was never applied.
    DWORD err = errno == ESRCH ? ERROR_ACCESS_DENIED : ErrnoToWin32(errno);
    unlink(ExitCodeFile(pid).c_str());
    SetLastError(err);
    return FALSE;
  }
  NotifyKernelChange();
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE handle, LPDWORD exitCode) {
  auto process = ProcessOf(handle);
  if (!process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Either of the two query rights is enough.
  if (!(process->Access() & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!exitCode) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  *exitCode = process->Code();
  return TRUE;
}

// Opens a process by pid. This process gets a self object with the requested rights, a child still
// held here shares its ChildState, and any other process is followed from outside. The signal 0
// probe tests for existence without disturbing the process.
HANDLE OpenProcess(DWORD access, BOOL, DWORD processId) {
  if (processId == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto pid = static_cast<pid_t>(processId);
  if (pid == getpid()) {
    return InsertHandle(std::make_shared<ProcessObject>(processId, access, nullptr, -1, true));
  }
  if (static_cast<int>(processId) <= 0 || kill(pid, 0) != 0) {
    SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<ChildState> child;
  {
    std::lock_guard<std::mutex> lock(g_childrenMutex);
    auto it = Children().find(pid);
    if (it != Children().end()) child = it->second.lock();
  }
  int pidfd = -1;
  // Also reached for a child whose last handle was closed: its state is gone and its reaper thread
  // works alone, so it is followed like any other process.
  if (!child) {
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    // Ask the process to leave its exit code behind; a code from an earlier owner of the pid is
    // stale, but one the process has just recorded on its way out is the code it ends with.
    if (!IsZombie(pid)) {
      mkdir(ProcDir().c_str(), 0755);
      if (LeftByAnEarlierOwner(ExitCodeFile(pid), pid)) unlink(ExitCodeFile(pid).c_str());
      // The file makes RecordExitCode write a code even in a process not started by a winsim
      // parent, and keeps a parent that reaps the process from deleting that code. A zombie is
      // skipped above because it can no longer record anything.
      WriteFileAtomically(WatchFile(pid), "1\n");
    }
  }
  return InsertHandle(std::make_shared<ProcessObject>(processId, access, child, pidfd, false));
}

// A constant, not an entry in the handle table; ResolvePseudo turns it into the self object when
// it is used.
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

DWORD GetProcessId(HANDLE handle) {
  auto process = ProcessOf(handle);
  if (!process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return process->Pid();
}

BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
  if (!sessionId) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Answered before the probe, since these Windows pids need not exist on the host.
  if (processId == 0 || processId == 4) {
    *sessionId = 0;  // the system's own processes
    return TRUE;
  }
  if (static_cast<int>(processId) < 0 || kill(static_cast<pid_t>(processId), 0) != 0) {
    SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *sessionId = 1;  // the user's console session
  return TRUE;
}

DWORD WTSGetActiveConsoleSessionId() { return 1; }

BOOL IsWow64Process(HANDLE handle, BOOL* wow64) {
  auto process = ProcessOf(handle);
  if (!process || !wow64) {
    SetLastError(process ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Other processes' bitness is not published; ours is what the image declared.
  *wow64 = process->Self() && IsWow64Image();
  return TRUE;
}

namespace {

// On entry *size is the buffer's capacity in characters, terminator included; on success it
// becomes the length without it. A text of 10 characters needs 11 and leaves 10. If the buffer is
// too small, nothing is written and *size stays as it was.
bool CopyOut(const std::wstring& text, LPWSTR buffer, PDWORD size) {
  if (!size || !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (*size <= text.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  *size = static_cast<DWORD>(text.size());
  return true;
}

}  // namespace

BOOL QueryFullProcessImageNameW(HANDLE handle, DWORD flags, LPWSTR exeName, PDWORD size) {
  auto process = ProcessOf(handle);
  if (!process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::wstring path = process->Exited() ? std::wstring() : ImageWindowsPath(static_cast<int>(process->Pid()));
  if (path.empty()) {
    SetLastError(process->Exited() ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Replaces the drive and its colon with a volume number counted from A, so "C:\a.exe" becomes
  // "\Device\HarddiskVolume3\a.exe".
  if (flags & PROCESS_NAME_NATIVE)
    path = L"\\Device\\HarddiskVolume" + std::to_wstring(FoldCase(path[0]) - L'A' + 1) + path.substr(2);
  return CopyOut(path, exeName, size) ? TRUE : FALSE;
}

// Module names and paths.

namespace winsim::detail {

// Gives a bare file name, the running image's for null or the image handle. Any other module is
// looked up among the system libraries, and an empty result means an unknown handle to the callers
// here.
std::wstring ModuleFileName(HMODULE module) {
  if (!module || module == ImageModule()) {
    std::wstring own = OwnImageWindowsPath();
    size_t slash = own.find_last_of(L'\\');
    return slash == std::wstring::npos ? own : own.substr(slash + 1);
  }
  return SystemLibraryName(module);
}

}  // namespace winsim::detail

namespace {

std::wstring ModulePath(HMODULE module) {
  if (!module || module == ImageModule()) return OwnImageWindowsPath();
  std::wstring name = ModuleFileName(module);
  if (name.empty()) return name;
  // A 32-bit image is shown its system libraries under SysWOW64, as WOW64 keeps them there.
  return (IsWow64Image() ? std::wstring(L"C:\\Windows\\SysWOW64") : SystemDirectory()) + L"\\" + name;
}

// GetModuleFileName's rule: a cut name is NUL-terminated and the return is the buffer's size.
DWORD CopyModuleName(const std::wstring& path, LPWSTR buffer, DWORD size) {
  // The comparison is strict because the terminator needs room. A path of 10 characters fits a
  // size of 11 and returns 10; with a size of 5 it leaves 4 characters and a terminator and
  // returns 5. A size of 0 writes nothing and returns 0.
  if (path.size() < size) {
    std::wmemcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
  }
  if (size > 0) {
    std::wmemcpy(buffer, path.c_str(), size - 1);
    buffer[size - 1] = L'\0';
  }
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

}  // namespace

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  if (!moduleName) return ImageModule();
  std::wstring name = moduleName;
  size_t slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) name = name.substr(slash + 1);
  // A name without any dot gets ".dll", so "kernel32" is looked up as "kernel32.dll". The
  // directory is cut off first, so a dot in a folder name does not count.
  if (name.find(L'.') == std::wstring::npos) name += L".dll";
  if (EqualsNoCase(name, ModuleFileName(ImageModule()))) return ImageModule();
  if (HMODULE loaded = LoadedModuleNamed(name)) return loaded;
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  std::wstring path = ModulePath(module);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (!fileName && size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return CopyModuleName(path, fileName, size);
}

DWORD GetModuleFileNameExW(HANDLE handle, HMODULE module, LPWSTR fileName, DWORD size) {
  auto process = ProcessOf(handle);
  if (!process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (process->Self()) return GetModuleFileNameW(module, fileName, size);
  // For another process only its main image can be named, which is what a null module asks for.
  if (module) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::wstring path = ImageWindowsPath(static_cast<int>(process->Pid()));
  if (path.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  if (!fileName && size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD n = CopyModuleName(path, fileName, size);
  // CopyModuleName returns the full size for a cut name, while this call returns the characters
  // copied without the terminator: a size of 5 gives 4. A size of 0 stays 0 instead of wrapping
  // round.
  return n == size && path.size() >= size ? (size ? size - 1 : 0) : n;
}
