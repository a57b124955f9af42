#include "internal/host.h"
#include "services/store.h"

#include "winsim/machine.h"
#include "winsim/strings.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <fstream>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace winsim::detail {

namespace {

std::string Folder() {
  std::string dir = MachineRoot() + "/.services";
  mkdir(dir.c_str(), 0755);
  return dir;
}

std::string RecordName(const std::wstring& name) { return ToUtf8(FoldCase(name)) + ".json"; }

std::string FileOf(const std::wstring& name) { return Folder() + "/" + RecordName(name); }

class Lock {
 public:
  Lock() {
    fd_ = open((Folder() + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~Lock() {
    if (fd_ >= 0) close(fd_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  int fd_ = -1;
};

ServiceState FromJson(const nlohmann::json& j) {
  ServiceState s;
  s.status.dwServiceType = j.value("type", SERVICE_WIN32_OWN_PROCESS);
  s.status.dwCurrentState = j.value("state", SERVICE_STOPPED);
  s.status.dwControlsAccepted = j.value("accepted", 0u);
  s.status.dwWin32ExitCode = j.value("exit", 0u);
  s.status.dwServiceSpecificExitCode = j.value("specific", 0u);
  s.status.dwCheckPoint = j.value("checkpoint", 0u);
  s.status.dwWaitHint = j.value("hint", 0u);
  s.status.dwProcessId = j.value("pid", 0u);
  s.pidStart = j.value("pid_start", 0ull);
  s.connected = j.value("connected", false);
  s.startedAt = j.value("started_at", 0ll);
  s.controlSeq = j.value("control_seq", 0ull);
  s.controlCode = j.value("control", 0u);
  s.ackSeq = j.value("ack_seq", 0ull);
  return s;
}

nlohmann::json ToJson(const ServiceState& s) {
  return {{"type", s.status.dwServiceType},   {"state", s.status.dwCurrentState},
          {"accepted", s.status.dwControlsAccepted}, {"exit", s.status.dwWin32ExitCode},
          {"specific", s.status.dwServiceSpecificExitCode}, {"checkpoint", s.status.dwCheckPoint},
          {"hint", s.status.dwWaitHint},     {"pid", s.status.dwProcessId},
          {"pid_start", s.pidStart},         {"connected", s.connected},
          {"started_at", s.startedAt},
          {"control_seq", s.controlSeq},     {"control", s.controlCode},
          {"ack_seq", s.ackSeq}};
}

ServiceState Load(const std::string& file) {
  std::ifstream in(file);
  if (!in) return {};
  try {
    nlohmann::json j;
    in >> j;
    return FromJson(j);
  } catch (const std::exception&) {
    return {};
  }
}

void Store(const std::string& file, const ServiceState& s) {
  std::string tmp = file + ".tmp." + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << ToJson(s).dump() << "\n";
  }
  rename(tmp.c_str(), file.c_str());
}

// A process that ended without reporting leaves its service stopped, as the manager sees it.
void Settle(ServiceState& s) {
  if (s.status.dwCurrentState == SERVICE_STOPPED) {
    s.status.dwProcessId = 0;
    return;
  }
  if (s.status.dwProcessId == 0) {
    // A start whose manager went away before it started the process: no process will come.
    if (time(nullptr) - s.startedAt <= 40) return;
  } else if (ProcessStartTime(s.status.dwProcessId) == s.pidStart && s.pidStart != 0) {
    return;
  }
  s.status.dwCurrentState = SERVICE_STOPPED;
  s.status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
  s.status.dwControlsAccepted = 0;
  s.status.dwCheckPoint = 0;
  s.status.dwWaitHint = 0;
  s.status.dwProcessId = 0;
  s.pidStart = 0;
  s.connected = false;
  s.ackSeq = s.controlSeq;
}

}  // namespace

unsigned long long ProcessStartTime(DWORD pid) {
  if (pid == 0) return 0;
  const auto fields = ProcStatFields(static_cast<int>(pid));
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return 0;
  return std::stoull(fields[19]);  // field 22 of the line; the state is field 3
}

ServiceState UpdateService(const std::wstring& name, const std::function<void(ServiceState&)>& change) {
  Lock lock;
  std::string file = FileOf(name);
  ServiceState s = Load(file);
  Settle(s);
  change(s);
  Store(file, s);
  return s;
}

ServiceState ReadService(const std::wstring& name) {
  Lock lock;
  ServiceState s = Load(FileOf(name));
  Settle(s);
  return s;
}

// A record is replaced whole by a rename (Store), so a new name in the folder is a change; a
// removal of the record or of the folder is the machine going.
constexpr uint32_t kWatched = IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

RecordWatch::RecordWatch(const std::wstring& name) : file_(name.empty() ? "" : RecordName(name)) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  if (inotify_add_watch(fd_, Folder().c_str(), kWatched) < 0) {
    close(fd_);
    fd_ = -1;
  }
}

RecordWatch::~RecordWatch() {
  if (fd_ >= 0) close(fd_);
}

RecordWatch::Seen RecordWatch::Wait(DWORD ms, int fd, DWORD pollMs) {
  using Clock = std::chrono::steady_clock;
  const bool forever = ms == INFINITE;
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : ms);
  for (;;) {
    int timeout = -1;
    if (!forever) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Seen::Timeout;
      timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    if (fd_ < 0) {
      // No notifications here: the caller looks again after a short sleep, as it always did.
      const int nap = static_cast<int>(pollMs);
      timeout = timeout < 0 ? nap : std::min(timeout, nap);
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return Seen::Change;
    if (fds[1].revents) return Seen::Change;
    if (fd_ < 0) return forever || Clock::now() < deadline ? Seen::Change : Seen::Timeout;
    if (!(fds[0].revents & POLLIN)) continue;
    alignas(inotify_event) char buffer[4096];
    bool changed = false, gone = false;
    ssize_t got;
    while ((got = read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + e->len;
        if (e->mask & IN_Q_OVERFLOW) {
          changed = true;
        } else if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
          gone = true;
        } else if (e->len > 0) {
          const std::string entry = e->name;
          const bool ours = file_.empty() ? entry.size() > 5 && entry.compare(entry.size() - 5, 5, ".json") == 0
                                          : entry == file_;
          if (!ours) continue;
          if (e->mask & IN_DELETE) {
            if (!file_.empty()) gone = true;
          } else {
            changed = true;
          }
        }
      }
    }
    if (gone) {
      // The watch went with the folder: a later wait must not sleep on a watch of nothing.
      close(fd_);
      fd_ = -1;
      return Seen::Gone;
    }
    if (changed) return Seen::Change;
  }
}

int ProcessEndFd(DWORD pid) {
  if (pid == 0) return -1;
  return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

std::wstring ServiceOfProcess(DWORD pid) {
  Lock lock;
  std::string dir = Folder();
  DIR* d = opendir(dir.c_str());
  if (!d) return L"";
  std::wstring found;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() < 6 || n.compare(n.size() - 5, 5, ".json") != 0) continue;
    ServiceState s = Load(dir + "/" + n);
    if (s.status.dwProcessId == pid && s.status.dwCurrentState != SERVICE_STOPPED) {
      found = FromUtf8(n.substr(0, n.size() - 5));
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace winsim::detail
