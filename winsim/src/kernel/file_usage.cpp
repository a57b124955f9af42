// Who holds a file: one pass over /proc, the only place the file area looks at other processes.
#include "internal/files.h"
#include "internal/host.h"

#include <dirent.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "winsim/files.h"

namespace winsim::detail {

namespace {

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

void ScanMaps(const std::string& file, std::set<std::pair<dev_t, ino_t>>& ids, std::set<std::string>& paths) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // address perms offset dev inode path
    std::istringstream ls(line);
    std::string addr, perms, offset, dev, path;
    unsigned long long inode = 0;
    if (!(ls >> addr >> perms >> offset >> dev >> inode)) continue;
    if (inode == 0) continue;
    std::getline(ls, path);
    size_t start = path.find('/');
    if (start == std::string::npos) continue;
    path = path.substr(start);
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.resize(path.size() - deleted.size());
    unsigned major = 0, minor = 0;
    if (std::sscanf(dev.c_str(), "%x:%x", &major, &minor) == 2)
      ids.insert({makedev(major, minor), static_cast<ino_t>(inode)});
    paths.insert(path);
  }
}

// A descriptor that holds OFD locks is a CreateFileW handle (nothing else of ours takes them).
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

FileUsage FileUsage::Scan(bool openFilesOnly) {
  FileUsage u;
  const pid_t self = getpid();
  const std::set<int> own = OwnHandleDescriptors();
  DIR* proc = opendir("/proc");
  if (!proc) return u;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::string fdDir = base + "/fd";
    if (DIR* fds = opendir(fdDir.c_str())) {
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
  closedir(proc);
  return u;
}

bool FileUsage::HeldOpenAnywhere(const struct stat& st, const std::string& hostPath) {
  const pid_t self = getpid();
  const std::set<int> own = OwnHandleDescriptors();
  const std::string real = RealPath(hostPath);
  const bool linked = st.st_nlink > 1;
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool held = false;
  while (!held) {
    dirent* e = readdir(proc);
    if (!e) break;
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    const std::string fdDir = base + "/fd";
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
  closedir(proc);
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

bool FileUsage::FolderBusy(const std::string& hostPath) const {
  std::string real = RealPath(hostPath);
  for (const auto& c : cwds_)
    if (c == real || Below(c, real)) return true;
  for (const auto& entry : openPaths_)
    if (Below(entry.first, real)) return true;
  for (const auto& p : imagePaths_)
    if (Below(p, real)) return true;
  return false;
}

}  // namespace winsim::detail
