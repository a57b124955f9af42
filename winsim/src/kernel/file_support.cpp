// Attributes, times and path resolution shared by the file functions.
#include "internal/files.h"

#include "internal/host.h"
#include "winsim/errors.h"
#include "winsim/files.h"
#include "winsim/machine.h"
#include "winsim/strings.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cwctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace winsim::detail {

namespace {

constexpr const char* kAttrName = "user.winsim.attributes";
// The attributes Windows keeps that a host file has no bit for.
constexpr DWORD kStoredBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                              FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                              FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
constexpr long long kEpochDiff = 116444736000000000LL;  // 1601-01-01 to 1970-01-01 in 100 ns

// Where xattrs are refused (symlinks, some file systems), attributes live in the machine's root,
// one small file per host file identity.
std::string SideStoreFile(const struct stat& st) {
  return MachineRoot() + "/attributes/" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + "-" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::optional<DWORD> StoredBits(const std::string& hostPath, const struct stat& st) {
  char buf[32] = {};
  ssize_t n = lgetxattr(hostPath.c_str(), kAttrName, buf, sizeof buf - 1);
  if (n > 0) return static_cast<DWORD>(std::strtoul(buf, nullptr, 10)) & kStoredBits;
  std::ifstream in(SideStoreFile(st));
  unsigned long v = 0;
  if (in >> v) return static_cast<DWORD>(v) & kStoredBits;
  return std::nullopt;
}

}  // namespace

bool IsReadOnly(const struct stat& st) { return !S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0; }

DWORD AttributesOf(const std::string& hostPath, const struct stat& st, bool isLink) {
  struct stat target = st;
  if (isLink && stat(hostPath.c_str(), &target) != 0) target = st;
  bool dir = S_ISDIR(target.st_mode);
  DWORD a = StoredBits(hostPath, st).value_or(dir ? 0 : FILE_ATTRIBUTE_ARCHIVE);
  if (dir) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (isLink) a |= FILE_ATTRIBUTE_REPARSE_POINT;
  if (IsReadOnly(target)) a |= FILE_ATTRIBUTE_READONLY;
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

bool StoreAttributes(const std::string& hostPath, DWORD attributes) {
  struct stat st;
  if (lstat(hostPath.c_str(), &st) != 0) return false;
  if (!S_ISLNK(st.st_mode)) {
    mode_t mode = st.st_mode & 07777;
    mode_t want = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | S_IWUSR);
    if (want != mode && chmod(hostPath.c_str(), want) != 0) return false;
  }
  std::string value = std::to_string(attributes & kStoredBits);
  if (lsetxattr(hostPath.c_str(), kAttrName, value.data(), value.size(), 0) == 0) {
    std::remove(SideStoreFile(st).c_str());
    return true;
  }
  std::string dir = MachineRoot() + "/attributes";
  mkdir(dir.c_str(), 0755);
  std::string file = SideStoreFile(st);
  std::string tmp = file + ".tmp." + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << value << "\n";
    if (!out) {
      errno = EIO;
      return false;
    }
  }
  return rename(tmp.c_str(), file.c_str()) == 0;
}

void DropAttributes(const struct stat& st) { std::remove(SideStoreFile(st).c_str()); }

FILETIME ToFileTime(const struct timespec& ts) {
  long long t = static_cast<long long>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100 + kEpochDiff;
  if (t < 0) t = 0;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<unsigned long long>(t) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<unsigned long long>(t) >> 32);
  return ft;
}

struct timespec FromFileTime(const FILETIME& ft) {
  long long t = static_cast<long long>((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) |
                                       ft.dwLowDateTime) -
                kEpochDiff;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(t / 10000000LL);
  ts.tv_nsec = static_cast<long>((t % 10000000LL) * 100);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000L;
    ts.tv_sec -= 1;
  }
  return ts;
}

// Creation time where the file system keeps one, else the last write.
struct timespec BirthTimeAt(int dirFd, const char* path, int flags, const struct stat& st) {
#ifdef STATX_BTIME
  struct statx sx;
  if (statx(dirFd, path, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    struct timespec ts;
    ts.tv_sec = sx.stx_btime.tv_sec;
    ts.tv_nsec = sx.stx_btime.tv_nsec;
    return ts;
  }
#else
  (void)dirFd;
  (void)path;
  (void)flags;
#endif
  return st.st_mtim;
}

struct timespec BirthTime(const std::string& hostPath, const struct stat& st) {
  return BirthTimeAt(AT_FDCWD, hostPath.c_str(), AT_SYMLINK_NOFOLLOW, st);
}

struct timespec BirthTimeOfFd(int fd, const struct stat& st) { return BirthTimeAt(fd, "", AT_EMPTY_PATH, st); }

thread_local bool t_fsRedirectionOff = false;

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A name of dots and blanks only (other than "." and ".."): Windows trims it away to nothing.
bool DotsAndBlanksOnly(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  return name.find_first_not_of(L". ") == std::wstring::npos;
}

bool Below(const std::wstring& path, const std::wstring& folder) {
  return path.size() >= folder.size() && EqualsNoCase(path.substr(0, folder.size()), folder) &&
         (path.size() == folder.size() || path[folder.size()] == L'\\');
}

// The folders of System32 that a 32-bit process sees unredirected.
const wchar_t* const kRedirectionExempt[] = {L"catroot", L"catroot2", L"driverstore", L"drivers\\etc", L"logfiles",
                                             L"spool"};

std::wstring Redirected(const std::wstring& full) {
  if (!IsWow64Image()) return full;
  const std::wstring windows = WindowsDirectory();
  const std::wstring system32 = windows + L"\\System32", sysnative = windows + L"\\Sysnative";
  if (Below(full, sysnative)) return system32 + full.substr(sysnative.size());
  if (t_fsRedirectionOff || !Below(full, system32)) return full;
  std::wstring rest = full.substr(system32.size());
  for (const wchar_t* exempt : kRedirectionExempt)
    if (Below(rest, std::wstring(L"\\") + exempt)) return full;
  return windows + L"\\SysWOW64" + rest;
}

}  // namespace

bool EndsWithSeparator(const wchar_t* path) {
  if (!path || !*path) return false;
  std::wstring p(path);
  return IsSeparator(p.back()) && !(p.size() == 3 && p[1] == L':');
}

std::wstring DeviceName(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/:");
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  // "nul.txt" and "nul " name the device too; the name is what stands before the first dot.
  name = name.substr(0, name.find(L'.'));
  while (!name.empty() && name.back() == L' ') name.pop_back();
  std::wstring upper;
  for (wchar_t c : name) upper += static_cast<wchar_t>(std::towupper(c));
  for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL"})
    if (upper == device) return upper;
  if (upper.size() == 4 && (upper.rfind(L"COM", 0) == 0 || upper.rfind(L"LPT", 0) == 0) && upper[3] >= L'1' &&
      upper[3] <= L'9')
    return upper;
  return {};
}

namespace {

// Whether a host location (links resolved) lies in the host folder of a drive the machine may write.
bool OnWritableDrive(const std::string& real) {
  for (const auto& drive : MachineDrives()) {
    if (!drive.writable) continue;
    char root[PATH_MAX];
    if (!realpath(drive.host.c_str(), root)) continue;
    const std::string folder = root;
    if (folder == "/" || real == folder || real.rfind(folder + "/", 0) == 0) return true;
  }
  return false;
}

// Where on the host a path really is: its folders with every link followed, and its last name
// followed too when throughLink (what an open reaches). Empty when that cannot be told.
std::string RealLocation(const std::string& host, bool throughLink, int depth = 0) {
  if (depth > 40) return std::string();
  struct stat st;
  if (throughLink && lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    if (realpath(host.c_str(), buf)) return buf;
    // A link to nothing yet: where its text leads is where an open would create the file.
    const ssize_t n = readlink(host.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string target(buf, static_cast<size_t>(n));
    if (target[0] != '/') target = HostParent(host) + "/" + target;
    return RealLocation(target, true, depth + 1);
  }
  std::string existing = host, rest;
  if (!throughLink) {
    const size_t slash = host.find_last_of('/');
    existing = HostParent(host);
    rest = slash == std::string::npos ? "/" + host : host.substr(slash);
  }
  for (;;) {
    char buf[PATH_MAX];
    if (realpath(existing.c_str(), buf)) return (std::string(buf) == "/" ? std::string() : std::string(buf)) + rest;
    if (errno != ENOENT && errno != ENOTDIR) return std::string();
    const size_t slash = existing.find_last_of('/');
    if (slash == std::string::npos || existing == "/") return std::string();
    rest = existing.substr(slash) + rest;
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
}

}  // namespace

DWORD WriteCheck(const ResolvedPath& path, bool throughLink) {
  auto drive = FindDrive(path.windows[0]);
  if (drive && !drive->writable) return ERROR_ACCESS_DENIED;
  // A link on a drive the machine writes may lead anywhere on the host: what the change reaches
  // must lie on such a drive too, so that no link leads a write out of the machine.
  const int callerErrno = errno;  // the callers read what their own last host call said
  const std::string real = RealLocation(path.host, throughLink);
  const bool inside = !real.empty() && OnWritableDrive(real);
  errno = callerErrno;
  return inside ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

std::optional<ResolvedPath> Resolve(const wchar_t* path, bool limitLength) {
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  std::wstring in(path);
  bool extended = in.rfind(L"\\\\?\\", 0) == 0;
  if (!extended && (in.rfind(L"\\\\", 0) == 0 || in.rfind(L"//", 0) == 0)) {
    SetLastError(ERROR_BAD_NETPATH);
    return std::nullopt;
  }
  size_t start = extended ? 4 : 0;
  for (size_t i = start; i < in.size(); ++i) {
    wchar_t c = in[i];
    bool badColon = c == L':' && i != start + 1;
    if (c < 32 || badColon || c == L'<' || c == L'>' || c == L'"' || c == L'|' || c == L'?' || c == L'*') {
      SetLastError(ERROR_INVALID_NAME);
      return std::nullopt;
    }
  }
  if (!extended) {
    // Names the file functions refuse, where FullWindowsPath would trim them away silently.
    size_t i = start;
    while (i <= in.size()) {
      size_t j = i;
      while (j < in.size() && !IsSeparator(in[j])) ++j;
      if (DotsAndBlanksOnly(in.substr(i, j - i))) {
        SetLastError(ERROR_INVALID_NAME);
        return std::nullopt;
      }
      i = j + 1;
    }
    if (!DeviceName(in).empty()) {
      SetLastError(ERROR_INVALID_NAME);
      return std::nullopt;
    }
  }
  auto full = FullWindowsPath(in);
  if (!full) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  full = Redirected(*full);
  if (limitLength && !extended && full->size() >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return std::nullopt;
  }
  auto host = HostPath(extended ? L"\\\\?\\" + *full : *full);
  if (!host) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  return ResolvedPath{*full, *host};
}

std::string HostParent(const std::string& hostPath) {
  size_t slash = hostPath.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return hostPath.substr(0, slash);
}

DWORD MissingStatus(const std::string& hostPath) {
  struct stat st;
  if (stat(HostParent(hostPath).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  return ERROR_PATH_NOT_FOUND;
}

DWORD CopyOut(const std::wstring& text, wchar_t* buffer, DWORD size) {
  if (!buffer || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
  text.copy(buffer, text.size());
  buffer[text.size()] = L'\0';
  return static_cast<DWORD>(text.size());
}

bool ReadProcFile(const std::string& path, std::string* text) {
  text->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text->append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

std::vector<std::string> ProcStatFields(int pid) {
  std::string text;
  ReadProcFile("/proc/" + std::to_string(pid) + "/stat", &text);
  // The command name is in parentheses and may hold blanks and parentheses of its own.
  const size_t close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream in(text.substr(close + 1));
  std::string f;
  while (in >> f) fields.push_back(f);
  return fields;
}

}  // namespace winsim::detail
