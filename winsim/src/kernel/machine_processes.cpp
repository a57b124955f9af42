// Which processes of the host belong to the machine: the file area asks only these who holds a
// file, so its cost follows the machine's processes, not the host's.
//
// The machine keeps their list in a folder of its own that only its user may write
// (.proc/running): one empty file "<pid>.<start time>" for each process, made by the process
// itself when it comes into the machine and by CreateProcessW for each child, and removed at exit.
// The start time tells a reused pid from the process that registered; an entry whose process is
// gone is removed by whoever reads it. Host programs started from outside with the machine's
// WINSIM_ROOT, or run from the machine's folder, never register: every new process of the host is
// looked at once, by pid from where the last look stopped (the "cursor" file holds that pid), and
// those that belong are entered for everyone.
#include "internal/host.h"

#include "winsim/machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace winsim::detail {

namespace {

// Past this many new pids since the last look, one pass over /proc is cheaper than a look at each.
constexpr long kMostProbed = 2048;
// How many of the newest pids of a look may still be in the making, and for how long.
constexpr long kRecent = 16;
constexpr long kPendingMs = 1000;

std::string Image(int pid) {
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool Under(const std::string& path, const std::string& root) {
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

bool HasRoot(const std::string& env, const std::string& root) {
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

// The environment the process was started with (what /proc shows), not later changes to it.
std::string Environment(int pid) {
  std::string env;
  ReadProcFile("/proc/" + std::to_string(pid) + "/environ", &env);
  return env;
}

bool BelongsToMachine(int pid, const std::string& image, const std::string& root) {
  return (!image.empty() && Under(image, root)) || HasRoot(Environment(pid), root);
}

// A pid looked up directly may be a thread of some process; /proc lists only processes.
bool IsThread(int pid) {
  std::string status;
  ReadProcFile("/proc/" + std::to_string(pid) + "/status", &status);
  const size_t at = status.find("\nTgid:");
  return at != std::string::npos && std::atol(status.c_str() + at + 6) != pid;
}

struct Living {
  int ppid = 0;
  std::string start;
};

// From the stat line: after the command name, [0] state, [1] ppid, ... [19] start time.
bool Alive(int pid, Living* out) {
  const std::vector<std::string> fields = ProcStatFields(pid);
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return false;
  out->ppid = std::atoi(fields[1].c_str());
  out->start = fields[19];
  return true;
}

std::string ReadSmall(const char* path) {
  std::string text;
  ReadProcFile(path, &text);
  return text;
}

const std::string& BootId() {
  static const std::string& id = *new std::string([] {
    std::string s = ReadSmall("/proc/sys/kernel/random/boot_id");
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }());
  return id;
}

// The last pid the kernel handed out, or -1 when /proc is not of this process's pid namespace
// (its pids would not follow that counter).
long LastPid() {
  static const bool sameNamespace = [] {
    char buf[32];
    ssize_t n = readlink("/proc/self", buf, sizeof buf - 1);
    return n > 0 && std::atol(std::string(buf, static_cast<size_t>(n)).c_str()) == static_cast<long>(getpid());
  }();
  if (!sameNamespace) return -1;
  std::string text = ReadSmall("/proc/loadavg");
  size_t at = text.find_last_of(' ');
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 1);
}

long PidMax() {
  static const long max = [] {
    long m = std::atol(ReadSmall("/proc/sys/kernel/pid_max").c_str());
    return m > 0 ? m : 32768L;
  }();
  return max;
}

// A host process whose look waits for its exec: a forked child still runs its parent's image
// with its parent's environment until then.
struct Watched {
  int pid;
  std::string start;
  std::string image;
};

struct Cursor {
  std::string text;  // as read
  std::string boot;
  long last = -1;
  std::vector<Watched> watched;
  std::vector<std::pair<int, long>> pending;  // pid, when it was not there yet (ms)
};

long MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The machine's folder of process entries, opened only when it is a folder of this user that
// nobody else may write.
class Registry {
 public:
  ~Registry() {
    if (dir_ >= 0) close(dir_);
  }
  bool Open(const std::string& root) {
    const std::string path = root + "/.proc/running";
    dir_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_ < 0 && errno == ENOENT) {
      mkdir((root + "/.proc").c_str(), 0755);
      mkdir(path.c_str(), 0700);
      dir_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (dir_ < 0) return false;
    struct stat st;
    if (fstat(dir_, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022)) {
      close(dir_);
      dir_ = -1;
      return false;
    }
    id_ = {st.st_dev, st.st_ino};
    return true;
  }
  int Dir() const { return dir_; }
  std::pair<dev_t, ino_t> Id() const { return id_; }
  void Add(int pid, const std::string& start) {
    mknodat(dir_, Name(pid, start).c_str(), S_IFREG | 0600, 0);
  }
  void Remove(const std::string& name) { unlinkat(dir_, name.c_str(), 0); }
  std::vector<std::pair<int, std::string>> Entries() const {
    std::vector<std::pair<int, std::string>> out;
    int fd = dup(dir_);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
      if (fd >= 0) close(fd);
      return out;
    }
    while (dirent* e = readdir(d)) {
      char* dot = nullptr;
      long pid = std::strtol(e->d_name, &dot, 10);
      if (pid <= 0 || *dot != '.' || !dot[1]) continue;
      out.emplace_back(static_cast<int>(pid), std::string(dot + 1));
    }
    closedir(d);
    return out;
  }
  static std::string Name(int pid, const std::string& start) { return std::to_string(pid) + "." + start; }

  static bool Parse(const std::string& text, Cursor* c) {
    c->text = text;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t eol = text.find('\n', pos);
      if (eol == std::string::npos) eol = text.size();
      const std::string line = text.substr(pos, eol - pos);
      pos = eol + 1;
      if (line.compare(0, 5, "boot ") == 0) {
        c->boot = line.substr(5);
      } else if (line.compare(0, 5, "last ") == 0) {
        c->last = std::atol(line.c_str() + 5);
      } else if (line.compare(0, 8, "pending ") == 0) {
        char* end = nullptr;
        long pid = std::strtol(line.c_str() + 8, &end, 10);
        if (pid > 0) c->pending.emplace_back(static_cast<int>(pid), std::atol(end));
      } else if (line.compare(0, 6, "watch ") == 0) {
        // watch <pid> <start> <image, to the end of the line>
        Watched w;
        char* end = nullptr;
        w.pid = static_cast<int>(std::strtol(line.c_str() + 6, &end, 10));
        const char* p = end;
        while (*p == ' ') ++p;
        const char* startEnd = std::strchr(p, ' ');
        if (w.pid <= 0 || !startEnd) continue;
        w.start.assign(p, startEnd);
        w.image = startEnd + 1;
        c->watched.push_back(std::move(w));
      }
    }
    return c->last >= 0 && c->boot == BootId();
  }
  static std::string Text(const Cursor& c) {
    std::string text = "boot " + BootId() + "\nlast " + std::to_string(c.last) + "\n";
    for (const auto& p : c.pending)
      text += "pending " + std::to_string(p.first) + " " + std::to_string(p.second) + "\n";
    for (const auto& w : c.watched) text += "watch " + std::to_string(w.pid) + " " + w.start + " " + w.image + "\n";
    return text;
  }

 private:
  int dir_ = -1;
  std::pair<dev_t, ino_t> id_{};
};

// The cursor file of the folder, kept open from one look to the next and read and written in
// place under a lock, where a file written anew at each look would wait on the file system's
// journal. It is read and written by offset, never mapped: a file cut short under a mapping (by
// its user, or a full disk) would fault every process at its next look, while a short read only
// gives a damaged cursor, which the next look rebuilds.
class SharedCursor {
 public:
  static constexpr size_t kSize = 1 << 16;
  explicit SharedCursor(const Registry& registry) : hold_(Lock()) {
    Open& o = Current();
    if (o.fd >= 0 && o.id != registry.Id()) {
      close(o.fd);
      o = Open();
    }
    if (o.fd < 0) {
      int fd = openat(registry.Dir(), "cursor", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
      struct stat st;
      if (fd < 0) return;
      if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);
        return;
      }
      o = {registry.Id(), fd};
    }
    if (flock(o.fd, LOCK_EX) != 0) return;
    o_ = &o;
  }
  ~SharedCursor() {
    if (o_) flock(o_->fd, LOCK_UN);
  }
  bool Usable() const { return o_ != nullptr; }
  std::string Read() {
    std::string text(kSize, '\0');
    ssize_t n = pread(o_->fd, text.data(), kSize, 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    text.resize(strnlen(text.data(), text.size()));
    length_ = text.size();
    return text;
  }
  void Write(std::string text) {
    if (text.size() >= kSize) text.resize(text.rfind('\n', kSize - 2) + 1);  // the oldest lines stay
    // What the last read found beyond the new text is cleared, so the file never ends in an older,
    // longer text.
    if (length_ > text.size()) text.append(length_ - text.size(), '\0');
    for (size_t done = 0; done < text.size();) {
      ssize_t n = pwrite(o_->fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  struct Open {
    std::pair<dev_t, ino_t> id{};
    int fd = -1;
  };
  static std::unique_lock<std::mutex> Lock() {
    static std::mutex& lock = *new std::mutex;
    return std::unique_lock<std::mutex>(lock);
  }
  static Open& Current() {
    static Open& o = *new Open;
    return o;
  }
  std::unique_lock<std::mutex> hold_;
  Open* o_ = nullptr;
  size_t length_ = 0;
};

enum class Look { kOther, kMember, kUndecided };

// What a process of the host is to the machine. Undecided: a forked child that has not exec'd
// yet runs its parent's image with its parent's environment, and one in the middle of its exec
// shows its new image before its environment.
Look LookAt(int pid, int ppid, const std::string& image, const std::string& root, bool patient) {
  if (!image.empty() && Under(image, root)) return Look::kMember;
  std::string env = Environment(pid);
  for (int i = 0; patient && env.empty() && !image.empty() && i < 20; ++i) {
    usleep(250);
    env = Environment(pid);
  }
  if (HasRoot(env, root)) return Look::kMember;
  if (image.empty()) return Look::kOther;  // a kernel thread, or a process this user may not read
  return env.empty() || image == Image(ppid) ? Look::kUndecided : Look::kOther;
}

// The first look at a process of the host: entered when it belongs to the machine, watched
// while undecided.
void Examine(int pid, const std::string& root, Registry& registry, std::vector<Watched>& watched) {
  Living l;
  if (!Alive(pid, &l)) return;
  const std::string image = Image(pid);
  const Look look = LookAt(pid, l.ppid, image, root, true);
  if (look == Look::kOther || IsThread(pid)) return;
  if (look == Look::kMember)
    registry.Add(pid, l.start);
  else if (image.find('\n') == std::string::npos)  // the cursor holds one entry a line
    watched.push_back({pid, l.start, image});
}

void ExamineAll(const std::string& root, Registry& registry, std::vector<Watched>& watched) {
  DIR* proc = opendir("/proc");
  if (!proc) return;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid > 0 && !*end) Examine(static_cast<int>(pid), root, registry, watched);
  }
  closedir(proc);
}

// Brings the machine's entries up to date with the host's processes started since the last look;
// false when it cannot.
bool CatchUp(const std::string& root, Registry& registry) {
  SharedCursor shared(registry);
  const long now = LastPid();
  if (!shared.Usable() || now < 0) return false;
  Cursor old;
  const bool known = Registry::Parse(shared.Read(), &old);
  Cursor next;
  next.last = now;
  for (const auto& w : old.watched) {
    Living l;
    if (!Alive(w.pid, &l) || l.start != w.start) continue;
    const std::string image = Image(w.pid);
    const Look look = LookAt(w.pid, l.ppid, image, root, false);
    if (look == Look::kMember) registry.Add(w.pid, w.start);
    if (look == Look::kUndecided && image.find('\n') == std::string::npos)
      next.watched.push_back({w.pid, w.start, image});
  }
  // A pid handed out shows in /proc only once its process is set up: the newest ones that were
  // not there yet are looked for again for a while.
  const long nowMs = MonotonicMs();
  for (const auto& p : old.pending) {
    if (nowMs - p.second > kPendingMs) continue;
    if (access(("/proc/" + std::to_string(p.first)).c_str(), F_OK) == 0)
      Examine(p.first, root, registry, next.watched);
    else
      next.pending.push_back(p);
  }
  const long span = !known ? LONG_MAX : now >= old.last ? now - old.last : PidMax() - old.last + now;
  if (span > kMostProbed) {
    next.watched.clear();
    ExamineAll(root, registry, next.watched);
  } else {
    for (long k = 1; k <= span; ++k) {
      long pid = (old.last + k) % PidMax();
      if (pid <= 0) continue;
      if (span - k < kRecent && access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0)
        next.pending.emplace_back(static_cast<int>(pid), nowMs);
      else
        Examine(static_cast<int>(pid), root, registry, next.watched);
    }
  }
  if (next.pending.size() > static_cast<size_t>(4 * kRecent))
    next.pending.erase(next.pending.begin(), next.pending.end() - 4 * kRecent);
  const std::string text = Registry::Text(next);
  if (!known || text != old.text) shared.Write(text);
  return true;
}

void AddDescendants(int pid, std::set<int>& out, int depth) {
  if (depth > 64) return;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (!d) return;
  std::vector<int> children;
  while (dirent* t = readdir(d)) {
    if (t->d_name[0] == '.') continue;
    std::string text;
    ReadProcFile(tasks + "/" + t->d_name + "/children", &text);
    const char* p = text.c_str();
    char* end = nullptr;
    for (long c; (c = std::strtol(p, &end, 10)) > 0; p = end) children.push_back(static_cast<int>(c));
  }
  closedir(d);
  for (int c : children)
    if (out.insert(c).second) AddDescendants(c, out, depth + 1);
}

// Without a usable folder of entries: every process of the host, as its own judge.
std::vector<int> WalkHost(const std::string& root, int self) {
  std::map<int, int> parents;
  std::set<int> members;
  DIR* proc = opendir("/proc");
  if (!proc) return {self};
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    Living l;
    if (!Alive(static_cast<int>(pid), &l)) continue;
    parents[static_cast<int>(pid)] = l.ppid;
    if (pid == self || BelongsToMachine(static_cast<int>(pid), Image(static_cast<int>(pid)), root))
      members.insert(static_cast<int>(pid));
  }
  closedir(proc);
  std::vector<int> out;
  for (const auto& [pid, ppid] : parents) {
    bool member = members.count(pid) > 0;
    for (int p = ppid, depth = 0; !member && p > 1 && depth < 64; ++depth) {
      member = p == self;
      auto up = parents.find(p);
      if (up == parents.end()) break;
      p = up->second;
    }
    if (member) out.push_back(pid);
  }
  return out;
}

std::mutex& JoinLock() {
  static std::mutex& lock = *new std::mutex;
  return lock;
}

// Entries this process made for itself, by machine, removed when it ends (by it, not by a child
// it forked).
struct OwnEntry {
  int pid;
  std::string path;
};
std::map<std::string, OwnEntry>& OwnEntries() {
  static std::map<std::string, OwnEntry>& entries = *new std::map<std::string, OwnEntry>;
  return entries;
}

}  // namespace

void JoinMachineProcesses(const std::string& root) {
  struct stat st;
  if (root.empty() || stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const int self = static_cast<int>(getpid());
  std::lock_guard<std::mutex> hold(JoinLock());
  auto& own = OwnEntries();
  auto known = own.find(root);
  // A machine made again in the same folder while this process runs lost the entry with it.
  if (known != own.end() && known->second.pid == self && access(known->second.path.c_str(), F_OK) == 0) return;
  if (!BelongsToMachine(self, Image(self), root)) return;
  Living l;
  Registry registry;
  if (!Alive(self, &l) || !registry.Open(root)) return;
  registry.Add(self, l.start);
  static const bool armed = std::atexit(LeaveMachineProcesses) == 0;
  (void)armed;
  own[root] = {self, root + "/.proc/running/" + Registry::Name(self, l.start)};
}

void LeaveMachineProcesses() {
  const int self = static_cast<int>(getpid());
  std::lock_guard<std::mutex> hold(JoinLock());
  for (const auto& [root, entry] : OwnEntries())
    if (entry.pid == self) unlink(entry.path.c_str());
  OwnEntries().clear();
}

void RegisterMachineProcess(int pid) {
  Living l;
  Registry registry;
  if (Alive(pid, &l) && registry.Open(MachineRoot())) registry.Add(pid, l.start);
}

void StartMachineProcesses(const std::string& root) {
  Registry registry;
  if (!registry.Open(root)) return;
  SharedCursor shared(registry);
  Cursor c;
  if (!shared.Usable() || Registry::Parse(shared.Read(), &c)) return;
  // Before the machine existed nothing could be started in it or run from it: the look at the
  // host's processes starts here.
  c.last = LastPid();
  if (c.last >= 0) shared.Write(Registry::Text(c));
}

std::vector<int> MachineProcessIds() {
  const std::string root = MachineRoot();
  const int self = static_cast<int>(getpid());
  // Never destroyed: files are still deleted by destructors that run at exit.
  static std::mutex& lock = *new std::mutex;
  std::lock_guard<std::mutex> hold(lock);
  Registry registry;
  if (!registry.Open(root) || !CatchUp(root, registry)) return WalkHost(root, self);
  std::set<int> members{self};
  for (const auto& [pid, start] : registry.Entries()) {
    Living l;
    if (Alive(pid, &l) && l.start == start)
      members.insert(pid);
    else
      registry.Remove(Registry::Name(pid, start));
  }
  // This process's children count as its own, whatever they run.
  AddDescendants(self, members, 0);
  return {members.begin(), members.end()};
}

}  // namespace winsim::detail
