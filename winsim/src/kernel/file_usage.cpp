// Who holds a file: one pass over the machine's processes in /proc, the only place the file area
// looks at other processes.
#include "internal/files.h"
#include "internal/host.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "winsim/files.h"

namespace winsim::detail {

namespace {

// The name a marked copy runs under until its exec gives it its program's: no exec gives a
// name with a '/'.
constexpr char kForkName[] = "winsim/fork";
// The kernel's flag of a task that was forked and has not exec'd since (PF_FORKNOEXEC).
constexpr unsigned long kForkNoExec = 0x40;

std::string ReadLink(const std::string& link) {
  char buf[PATH_MAX];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string s(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
    s.resize(s.size() - deleted.size());
  return s;
}

std::string RealPath(const std::string& host) {
  char buf[PATH_MAX];
  if (realpath(host.c_str(), buf)) return buf;
  return host;
}

bool Below(const std::string& path, const std::string& folder) {
  if (folder == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// Lines of /proc/<pid>/maps: "address perms offset dev inode   path".
void ScanMaps(const std::string& file, std::set<std::pair<dev_t, ino_t>>& ids, std::set<std::string>& paths) {
  std::string text;
  ReadProcFile(file, &text);
  const std::string deleted = " (deleted)";
  std::string last;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    const char* p = text.c_str() + pos;
    const char* lineEnd = text.c_str() + eol;
    pos = eol + 1;
    // Skip address, perms and offset.
    int field = 0;
    while (p < lineEnd && field < 3) {
      while (p < lineEnd && *p != ' ') ++p;
      while (p < lineEnd && *p == ' ') ++p;
      ++field;
    }
    if (p >= lineEnd) continue;
    char* next = nullptr;
    unsigned long major = std::strtoul(p, &next, 16);
    if (!next || *next != ':') continue;
    unsigned long minor = std::strtoul(next + 1, &next, 16);
    unsigned long long inode = std::strtoull(next, &next, 10);
    if (inode == 0 || !next) continue;
    const char* path = next;
    while (path < lineEnd && *path != '/') ++path;
    if (path >= lineEnd) continue;
    std::string name(path, lineEnd);
    if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
      name.resize(name.size() - deleted.size());
    ids.insert({makedev(major, minor), static_cast<ino_t>(inode)});
    // A library maps several ranges in a row: one insert of its name is enough.
    if (name != last) {
      paths.insert(name);
      last = std::move(name);
    }
  }
}

// A descriptor that holds OFD locks is an open of the machine (internal/share.h): its share mode
// decides for it.
bool ShareManaged(const std::string& fdinfo) {
  std::string text;
  ReadProcFile(fdinfo, &text);
  return text.find("OFDLCK") != std::string::npos;
}

template <typename Map, typename Key>
bool AnyUnmanaged(const Map& map, const Key& key) {
  auto it = map.find(key);
  if (it == map.end()) return false;
  for (const auto& info : it->second)
    if (!ShareManaged(info)) return true;
  return false;
}

}  // namespace

ForkMark::ForkMark() : pid_(getpid()) {
  named_ = prctl(PR_GET_NAME, name_, 0, 0, 0) == 0;
  if (named_) prctl(PR_SET_NAME, kForkName, 0, 0, 0);
}

ForkMark::~ForkMark() {
  if (named_ && getpid() == pid_) prctl(PR_SET_NAME, name_, 0, 0, 0);
}

// The mark alone is not enough: the marking thread of a process that exec'd long ago shows it
// too while it forks.
bool MarkedCopy(int pid) {
  const std::vector<std::string> fields = ProcStatFields(pid);
  if (fields.size() < 7 || !(std::strtoul(fields[6].c_str(), nullptr, 10) & kForkNoExec)) return false;
  std::string name;
  ReadProcFile("/proc/" + std::to_string(pid) + "/comm", &name);
  return name == std::string(kForkName) + "\n";
}

FileUsage FileUsage::Scan(bool openFilesOnly) {
  FileUsage u;
  const pid_t self = getpid();
  const std::set<int> own = OwnHandleDescriptors();
  for (const int pid : MachineProcessIds()) {
    std::string base = "/proc/" + std::to_string(pid);
    std::string fdDir = base + "/fd";
    DIR* fds = pid == self || !MarkedCopy(pid) ? opendir(fdDir.c_str()) : nullptr;
    if (fds) {
      int dirFd = dirfd(fds);
      while (dirent* f = readdir(fds)) {
        if (f->d_name[0] == '.') continue;
        int fd = std::atoi(f->d_name);
        if (pid == self && (fd == dirFd || own.count(fd))) continue;
        std::string link = fdDir + "/" + f->d_name;
        // Pipes, sockets and the like name no path: they are passed over without a stat.
        std::string target = ReadLink(link);
        if (target.empty() || target[0] != '/') continue;
        struct stat st;
        if (stat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::string info = base + "/fdinfo/" + f->d_name;
        u.openIds_[{st.st_dev, st.st_ino}].push_back(info);
        u.openPaths_[target].push_back(info);
      }
      closedir(fds);
    }
    if (openFilesOnly) continue;
    struct stat st;
    if (stat((base + "/exe").c_str(), &st) == 0) u.imageIds_.insert({st.st_dev, st.st_ino});
    std::string exe = ReadLink(base + "/exe");
    if (!exe.empty()) u.imagePaths_.insert(exe);
    ScanMaps(base + "/maps", u.imageIds_, u.imagePaths_);
    std::string cwd = ReadLink(base + "/cwd");
    if (!cwd.empty()) u.cwds_.insert(cwd);
  }
  return u;
}

bool FileUsage::HeldOpenAnywhere(const struct stat& st, const std::string& hostPath) {
  const pid_t self = getpid();
  const std::set<int> own = OwnHandleDescriptors();
  const std::string real = RealPath(hostPath);
  const bool linked = st.st_nlink > 1;
  bool held = false;
  for (const int pid : MachineProcessIds()) {
    if (held) break;
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string fdDir = base + "/fd";
    // Asked first: a copy that execs after this look has closed its copies by then.
    if (pid != self && MarkedCopy(pid)) continue;
    DIR* fds = opendir(fdDir.c_str());
    if (!fds) continue;
    const int dirFd = dirfd(fds);
    while (dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      const int fd = std::atoi(f->d_name);
      if (pid == self && (fd == dirFd || own.count(fd))) continue;
      const std::string link = fdDir + "/" + f->d_name;
      const std::string target = ReadLink(link);
      if (target.empty() || target[0] != '/') continue;
      if (!linked && target != real) continue;
      struct stat other;
      if (stat(link.c_str(), &other) != 0 || other.st_dev != st.st_dev || other.st_ino != st.st_ino) continue;
      if (!ShareManaged(base + "/fdinfo/" + f->d_name)) {
        held = true;
        break;
      }
    }
    closedir(fds);
  }
  return held;
}

bool FileUsage::RunningImage(const struct stat& st, const std::string& hostPath) const {
  return imageIds_.count({st.st_dev, st.st_ino}) || imagePaths_.count(RealPath(hostPath));
}

bool FileUsage::HeldOpen(const struct stat& st, const std::string& hostPath) const {
  return AnyUnmanaged(openIds_, std::make_pair(st.st_dev, st.st_ino)) || AnyUnmanaged(openPaths_, RealPath(hostPath));
}

DWORD FileUsage::FileBusy(const struct stat& st, const std::string& hostPath, bool forWrite) const {
  if (RunningImage(st, hostPath)) return forWrite ? ERROR_SHARING_VIOLATION : ERROR_ACCESS_DENIED;
  if (HeldOpen(st, hostPath)) return ERROR_SHARING_VIOLATION;
  return ERROR_SUCCESS;
}

DWORD FileUsage::FolderBusy(const std::string& hostPath) const {
  std::string real = RealPath(hostPath);
  bool inside = false;
  for (const auto& c : cwds_) {
    if (c == real) return ERROR_SHARING_VIOLATION;
    inside = inside || Below(c, real);
  }
  for (const auto& entry : openPaths_) inside = inside || Below(entry.first, real);
  for (const auto& p : imagePaths_) inside = inside || Below(p, real);
  return inside ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

}  // namespace winsim::detail
