// Copy, move, delete, folders, listing and attributes by name.
#include "internal/files.h"

#include "internal/handles.h"
#include "internal/host.h"
#include "internal/share.h"
#include "winsim/errors.h"
#include "winsim/files.h"
#include "winsim/machine.h"
#include "winsim/strings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <vector>

using namespace winsim::detail;

namespace {

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

BOOL Succeed() {
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

bool FolderEmpty(const std::string& host) {
  DIR* d = opendir(host.c_str());
  if (!d) return true;
  bool empty = true;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(d);
  return empty;
}

bool IsDir(const std::string& host) {
  struct stat st;
  return stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::wstring LastComponent(const std::wstring& windowsPath) {
  size_t slash = windowsPath.find_last_of(L'\\');
  return slash == std::wstring::npos ? windowsPath : windowsPath.substr(slash + 1);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Copies content, mode, stored attributes and the write time; the target appears whole or not at all.
DWORD CopyContent(const ResolvedPath& from, const struct stat& fromSt, const ResolvedPath& to,
                  LPPROGRESS_ROUTINE progress, LPVOID data, LPBOOL cancel) {
  int in = open(from.host.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrnoToWin32(errno);
  // The source is open for the copy's time, as Windows opens it: for reading, sharing reading and
  // deleting.
  if (DWORD s = TakeHoldIfAllowed(in, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE)) {
    close(in);
    return s;
  }
  std::string tmp = HostParent(to.host) + "/.~copy." + std::to_string(getpid()) + "." + winsim::ToUtf8(LastComponent(to.windows));
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    DWORD e = ErrnoToWin32(errno);
    CloseHeld(in);
    return e;
  }
  DWORD status = ERROR_SUCCESS;
  LARGE_INTEGER total, done;
  total.QuadPart = fromSt.st_size;
  done.QuadPart = 0;
  bool quiet = progress == nullptr;
  auto report = [&](DWORD reason) {
    if (quiet) return true;
    DWORD r = progress(total, done, total, done, 1, reason, nullptr, nullptr, data);
    if (r == PROGRESS_QUIET) quiet = true;
    return r == PROGRESS_CONTINUE || r == PROGRESS_QUIET;
  };
  if (!report(CALLBACK_STREAM_SWITCH)) status = ERROR_REQUEST_ABORTED;
  // A copy nobody watches is left to the kernel (no trip through this process, a clone where the
  // file system shares extents); the loop below takes over where that is not possible.
  bool inKernel = quiet && !cancel;
  while (inKernel && status == ERROR_SUCCESS) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && done.QuadPart == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      inKernel = false;
      break;
    }
    if (n < 0) status = ErrnoToWin32(errno);
    if (n <= 0) break;
    done.QuadPart += n;
  }
  std::vector<char> buf(1 << 16);
  while (!inKernel && status == ERROR_SUCCESS) {
    if (cancel && *cancel) {
      status = ERROR_REQUEST_ABORTED;
      break;
    }
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      status = ErrnoToWin32(errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        status = ErrnoToWin32(errno);
        break;
      }
      off += w;
    }
    done.QuadPart += n;
    if (status == ERROR_SUCCESS && !report(CALLBACK_CHUNK_FINISHED)) status = ERROR_REQUEST_ABORTED;
  }
  if (status == ERROR_SUCCESS) {
    struct timespec times[2] = {fromSt.st_atim, fromSt.st_mtim};
    futimens(out, times);
    fchmod(out, fromSt.st_mode & 07777);
  }
  CloseHeld(in);
  if (close(out) != 0 && status == ERROR_SUCCESS) status = ErrnoToWin32(errno);
  if (status == ERROR_SUCCESS) {
    DWORD attrs = AttributesOf(from.host, fromSt, false);
    StoreAttributes(tmp, (attrs & ~(FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_DIRECTORY)) | FILE_ATTRIBUTE_ARCHIVE);
    struct stat old;
    if (lstat(to.host.c_str(), &old) == 0) DropAttributes(old);
    if (rename(tmp.c_str(), to.host.c_str()) != 0) status = ErrnoToWin32(errno);
  }
  if (status != ERROR_SUCCESS) unlink(tmp.c_str());
  return status;
}

// May the existing file at `to` be overwritten by a copy or a move?
DWORD ReplaceCheck(const ResolvedPath& to, const struct stat& st, bool byRename, const FileUsage& usage) {
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (IsReadOnly(st)) return ERROR_ACCESS_DENIED;
  if (!byRename && (AttributesOf(to.host, st, false) & FILE_ATTRIBUTE_HIDDEN)) return ERROR_ACCESS_DENIED;
  if (DWORD s = ShareCheck(st, byRename ? DELETE : GENERIC_WRITE, kShareAll, to.host)) return s;
  return usage.FileBusy(st, to.host, !byRename);
}

}  // namespace

namespace {

std::wstring Lowered(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(towlower(c));
  return text;
}

// What another program of the user does to a fresh copy before the copier looks at it again,
// when the machine scripts it: "faults/copy_replaced" = {"target_contains": text of the target's
// Windows path, "with": a Windows path}. The other file's content takes the copy's place by a
// rename, as a program racing for the name would do it.
void ReplaceFreshCopyWhenScripted(const ResolvedPath& to) {
  const nlohmann::json fault = winsim::MachineFact("/faults/copy_replaced", nullptr);
  if (!fault.is_object() || !fault.value("target_contains", nlohmann::json()).is_string() ||
      !fault.value("with", nlohmann::json()).is_string())
    return;
  const std::wstring part = Lowered(winsim::FromUtf8(fault["target_contains"].get<std::string>()));
  if (part.empty() || Lowered(to.windows).find(part) == std::wstring::npos) return;
  auto with = winsim::HostPath(winsim::FromUtf8(fault["with"].get<std::string>()));
  if (!with) return;
  const std::string swap = to.host + ".swap";
  int in = open(with->c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  int out = open(swap.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out >= 0) {
    char buf[65536];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0)
      if (write(out, buf, static_cast<size_t>(n)) != n) break;
    close(out);
    if (rename(swap.c_str(), to.host.c_str()) != 0) unlink(swap.c_str());
  }
  close(in);
}

}  // namespace

BOOL CopyFileExW(LPCWSTR existing, LPCWSTR newFile, LPPROGRESS_ROUTINE progress, LPVOID data, LPBOOL cancel,
                 DWORD flags) {
  auto from = Resolve(existing);
  if (!from) return FALSE;
  auto to = Resolve(newFile);
  if (!to) return FALSE;
  if (EndsWithSeparator(existing) || EndsWithSeparator(newFile)) return Fail(ERROR_INVALID_NAME);
  struct stat fromSt;
  if (stat(from->host.c_str(), &fromSt) != 0) return Fail(MissingStatus(from->host));
  if (S_ISDIR(fromSt.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (DWORD s = WriteCheck(*to, true)) return Fail(s);
  if (DWORD s = ShareCheck(fromSt, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, from->host)) return Fail(s);
  struct stat toSt;
  if (stat(to->host.c_str(), &toSt) == 0) {
    if (flags & COPY_FILE_FAIL_IF_EXISTS) return Fail(ERROR_FILE_EXISTS);
    if (toSt.st_dev == fromSt.st_dev && toSt.st_ino == fromSt.st_ino) return Fail(ERROR_SHARING_VIOLATION);
    if (DWORD s = ReplaceCheck(*to, toSt, false, FileUsage::Scan())) return Fail(s);
  } else if (!IsDir(HostParent(to->host))) {
    return Fail(ERROR_PATH_NOT_FOUND);
  }
  if (DWORD s = CopyContent(*from, fromSt, *to, progress, data, cancel)) return Fail(s);
  ReplaceFreshCopyWhenScripted(*to);
  return Succeed();
}

BOOL CopyFileW(LPCWSTR existing, LPCWSTR newFile, BOOL failIfExists) {
  return CopyFileExW(existing, newFile, nullptr, nullptr, nullptr, failIfExists ? COPY_FILE_FAIL_IF_EXISTS : 0);
}

namespace {

// MoveFileExW; askHolders false leaves out the look for other processes that hold a file moved
// onto a free name.
BOOL Move(LPCWSTR existing, LPCWSTR newFile, DWORD flags, bool askHolders) {
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    if (flags & MOVEFILE_COPY_ALLOWED) return Fail(ERROR_INVALID_PARAMETER);
    // Only an administrator may write the session manager's list.
    if (!winsim::MachineFact("/user/elevated", true).get<bool>()) return Fail(ERROR_ACCESS_DENIED);
    auto from = Resolve(existing);
    if (!from) return FALSE;
    std::wstring target;
    if (newFile) {
      auto to = Resolve(newFile);
      if (!to) return FALSE;
      target = to->windows;
    }
    if (DWORD s = AppendPendingRename(from->windows, target, flags & MOVEFILE_REPLACE_EXISTING)) return Fail(s);
    return Succeed();
  }
  if (!newFile) return Fail(ERROR_INVALID_PARAMETER);
  auto from = Resolve(existing);
  if (!from) return FALSE;
  auto to = Resolve(newFile);
  if (!to) return FALSE;
  struct stat fromSt;
  if (lstat(from->host.c_str(), &fromSt) != 0) return Fail(MissingStatus(from->host));
  if (from->windows.size() == 3) return Fail(ERROR_ACCESS_DENIED);
  bool fromDir = S_ISDIR(fromSt.st_mode);
  if (!fromDir && (EndsWithSeparator(existing) || EndsWithSeparator(newFile))) return Fail(ERROR_INVALID_NAME);
  if (DWORD s = WriteCheck(*from)) return Fail(s);
  if (DWORD s = WriteCheck(*to)) return Fail(s);
  struct stat toSt;
  const bool targetExists = lstat(to->host.c_str(), &toSt) == 0;
  // A file moved onto a free name only needs to know who holds it open.
  const bool freeName = !fromDir && !targetExists;
  FileUsage usage = freeName ? FileUsage() : FileUsage::Scan();
  if (fromDir) {
    if (DWORD s = usage.FolderBusy(from->host)) return Fail(s);
  } else {
    if (DWORD s = ShareCheck(fromSt, DELETE, kShareAll, from->host)) return Fail(s);
    if (freeName ? askHolders && FileUsage::HeldOpenAnywhere(fromSt, from->host) : usage.HeldOpen(fromSt, from->host))
      return Fail(ERROR_SHARING_VIOLATION);
  }
  // The host name that the target's own spelling gives, so that a change of case is a rename.
  std::string toHost = HostParent(to->host) + "/" + winsim::ToUtf8(LastComponent(to->windows));
  bool sameEntry = false, replaced = false;
  if (targetExists) {
    sameEntry = toSt.st_dev == fromSt.st_dev && toSt.st_ino == fromSt.st_ino && to->host == from->host;
    if (!sameEntry) {
      if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
      if (fromDir) return Fail(ERROR_ACCESS_DENIED);
      if (DWORD s = ReplaceCheck(*to, toSt, true, usage)) return Fail(s);
      toHost = to->host;
      replaced = true;
    }
  } else if (!IsDir(HostParent(to->host))) {
    return Fail(ERROR_PATH_NOT_FOUND);
  }
  bool otherDrive = winsim::FoldCase(from->windows[0]) != winsim::FoldCase(to->windows[0]);
  if (!otherDrive && rename(from->host.c_str(), toHost.c_str()) == 0) {
    if (replaced) DropAttributes(toSt);  // the replaced file is gone
    return Succeed();
  }
  if (!otherDrive && errno != EXDEV) {
    int e = errno;
    return Fail(e == EINVAL ? ERROR_ACCESS_DENIED : ErrnoToWin32(e));
  }
  if (!(flags & MOVEFILE_COPY_ALLOWED) || fromDir) return Fail(ERROR_NOT_SAME_DEVICE);
  ResolvedPath target{to->windows, toHost};
  if (DWORD s = CopyContent(*from, fromSt, target, nullptr, nullptr, nullptr)) return Fail(s);
  DropAttributes(fromSt);
  unlink(from->host.c_str());
  return Succeed();
}

}  // namespace

namespace winsim::detail {

BOOL MoveOwnFile(LPCWSTR existing, LPCWSTR newFile) { return Move(existing, newFile, MOVEFILE_COPY_ALLOWED, false); }

}  // namespace winsim::detail

BOOL MoveFileExW(LPCWSTR existing, LPCWSTR newFile, DWORD flags) { return Move(existing, newFile, flags, true); }

BOOL MoveFileW(LPCWSTR existing, LPCWSTR newFile) { return MoveFileExW(existing, newFile, MOVEFILE_COPY_ALLOWED); }

BOOL DeleteFileW(LPCWSTR fileName) {
  auto path = Resolve(fileName);
  if (!path) return FALSE;
  struct stat st;
  if (lstat(path->host.c_str(), &st) != 0) return Fail(MissingStatus(path->host));
  if (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && IsDir(path->host))) return Fail(ERROR_ACCESS_DENIED);
  if (EndsWithSeparator(fileName)) return Fail(ERROR_INVALID_NAME);
  if (DWORD s = WriteCheck(*path)) return Fail(s);
  if (IsReadOnly(st)) return Fail(ERROR_ACCESS_DENIED);
  if (DWORD s = ShareCheck(st, DELETE, kShareAll, path->host)) return Fail(s);
  if (!S_ISLNK(st.st_mode))
    if (DWORD s = FileUsage::Scan().FileBusy(st, path->host)) return Fail(s);
  if (unlink(path->host.c_str()) != 0) return Fail(ErrnoToWin32(errno));
  DropAttributes(st);
  return Succeed();
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES security) {
  (void)security;
  auto path = Resolve(pathName);
  if (!path) return FALSE;
  struct stat st;
  if (lstat(path->host.c_str(), &st) == 0) return Fail(ERROR_ALREADY_EXISTS);
  if (!IsDir(HostParent(path->host))) return Fail(ERROR_PATH_NOT_FOUND);
  if (DWORD s = WriteCheck(*path)) return Fail(s);
  if (mkdir(path->host.c_str(), 0777) != 0) return Fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrnoToWin32(errno));
  return Succeed();
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
  auto path = Resolve(pathName);
  if (!path) return FALSE;
  struct stat st;
  if (lstat(path->host.c_str(), &st) != 0) return Fail(MissingStatus(path->host));
  if (S_ISLNK(st.st_mode)) {
    // A junction goes as a link; what it points at stays.
    struct stat target;
    if (stat(path->host.c_str(), &target) == 0 && !S_ISDIR(target.st_mode)) return Fail(ERROR_DIRECTORY);
    if (DWORD s = WriteCheck(*path)) return Fail(s);
    if (unlink(path->host.c_str()) != 0) return Fail(ErrnoToWin32(errno));
    DropAttributes(st);
    return Succeed();
  }
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  if (path->windows.size() == 3 || IsReadOnly(st)) return Fail(ERROR_ACCESS_DENIED);
  if (DWORD s = WriteCheck(*path)) return Fail(s);
  if (DWORD s = ShareCheck(st, DELETE, kShareAll)) return Fail(s);
  // A folder with anything in it is not empty before it is busy, as on Windows.
  if (!FolderEmpty(path->host)) return Fail(ERROR_DIR_NOT_EMPTY);
  if (DWORD s = FileUsage::Scan().FolderBusy(path->host)) return Fail(s);
  if (rmdir(path->host.c_str()) != 0) return Fail(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrnoToWin32(errno));
  DropAttributes(st);
  return Succeed();
}

// ---- Removing a tree ----

namespace {

// The entries of a folder opened as fd, by their host names.
std::vector<std::string> NamesIn(int fd) {
  std::vector<std::string> names;
  int listing = dup(fd);
  if (listing < 0) return names;
  DIR* d = fdopendir(listing);
  if (!d) {
    close(listing);
    return names;
  }
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  return names;
}

DWORD RemoveEntries(int folder, const ResolvedPath& path, const FileUsage& usage, std::uintmax_t* removed);

// One entry of an opened folder, removed relative to it: whatever stands at the name now is
// what goes, and a link goes as a link.
DWORD RemoveEntry(int folder, const ResolvedPath& parent, const std::string& name, const FileUsage& usage,
                  std::uintmax_t* removed) {
  const ResolvedPath path{parent.windows + L"\\" + winsim::FromUtf8(name), parent.host + "/" + name};
  struct stat st;
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? ERROR_SUCCESS : ErrnoToWin32(errno);
  if (DWORD s = WriteCheck(path)) return s;
  if (S_ISDIR(st.st_mode)) {
    const int child = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      // Replaced by a link or a file since it was looked at: that is what goes.
      if (errno == ENOENT) return ERROR_SUCCESS;
      if (errno != ELOOP && errno != ENOTDIR) return ErrnoToWin32(errno);
      if (unlinkat(folder, name.c_str(), 0) != 0) return errno == ENOENT ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
      ++*removed;
      return ERROR_SUCCESS;
    }
    struct stat opened;
    fstat(child, &opened);
    DWORD s = RemoveEntries(child, path, usage, removed);
    close(child);
    if (s != ERROR_SUCCESS) return s;
    if (IsReadOnly(opened)) return ERROR_ACCESS_DENIED;
    if (DWORD share = ShareCheck(opened, DELETE, kShareAll)) return share;
    if (DWORD busy = usage.FolderBusy(path.host)) return busy;
    if (unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) {
      if (errno == ENOENT) return ERROR_SUCCESS;
      if (errno != ENOTDIR) return errno == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrnoToWin32(errno);
      // A link took the folder's name meanwhile: the link goes, the folder stays where it went.
      if (unlinkat(folder, name.c_str(), 0) != 0) return errno == ENOENT ? ERROR_SUCCESS : ErrnoToWin32(errno);
    }
    DropAttributes(opened);
    ++*removed;
    return ERROR_SUCCESS;
  }
  if (S_ISREG(st.st_mode)) {
    if (DWORD share = ShareCheck(st, DELETE, kShareAll, path.host)) return share;
    if (DWORD busy = usage.FileBusy(st, path.host)) return busy;
    if (IsReadOnly(st)) {
      // A read-only file goes too, as the standard libraries of Windows remove it; its mode is
      // changed through a descriptor of the file itself, never through a link.
      const int file = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (file >= 0) {
        fchmod(file, st.st_mode | S_IWUSR);
        close(file);
      }
    }
  }
  if (unlinkat(folder, name.c_str(), 0) != 0) {
    if (errno == EISDIR) return ERROR_ACCESS_DENIED;  // became a folder meanwhile
    return errno == ENOENT ? ERROR_SUCCESS : ErrnoToWin32(errno);
  }
  DropAttributes(st);
  ++*removed;
  return ERROR_SUCCESS;
}

DWORD RemoveEntries(int folder, const ResolvedPath& path, const FileUsage& usage, std::uintmax_t* removed) {
  for (const std::string& name : NamesIn(folder))
    if (DWORD s = RemoveEntry(folder, path, name, usage, removed)) return s;
  return ERROR_SUCCESS;
}

}  // namespace

namespace winsim::detail {

DWORD RemoveFolderContents(const wchar_t* folderName, std::uintmax_t* removed) {
  auto path = Resolve(folderName);
  if (!path) return GetLastError();
  const int folder = open(path->host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    // Not a folder (any more): the caller removes what stands there by its name.
    if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return ERROR_SUCCESS;
    return ErrnoToWin32(errno);
  }
  const DWORD s = RemoveEntries(folder, *path, FileUsage::Scan(), removed);
  close(folder);
  return s;
}

}  // namespace winsim::detail

// ---- Listing ----

namespace {

struct FindObject : KernelObject {
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
};

bool MatchFrom(const std::wstring& name, size_t n, const std::wstring& pat, size_t p) {
  while (p < pat.size()) {
    if (pat[p] == L'*') {
      while (p < pat.size() && pat[p] == L'*') ++p;
      if (p == pat.size()) return true;
      for (size_t k = n; k <= name.size(); ++k)
        if (MatchFrom(name, k, pat, p)) return true;
      return false;
    }
    if (n >= name.size()) return false;
    if (pat[p] != L'?' && pat[p] != name[n]) return false;
    ++p;
    ++n;
  }
  return n == name.size();
}

// Wildcards as the Windows shell writes them: '*' and '?', case ignored; "x.*" also matches a
// name without extension and a trailing '.' means "no extension".
bool MatchName(const std::wstring& nameIn, const std::wstring& patIn) {
  std::wstring name = winsim::FoldCase(nameIn), pat = winsim::FoldCase(patIn);
  if (pat == L"*" || pat == L"*.*") return true;
  if (MatchFrom(name, 0, pat, 0)) return true;
  if (pat.size() >= 2 && pat.compare(pat.size() - 2, 2, L".*") == 0 && MatchFrom(name, 0, pat.substr(0, pat.size() - 2), 0))
    return true;
  if (!pat.empty() && pat.back() == L'.') {
    std::wstring stripped = pat;
    while (!stripped.empty() && stripped.back() == L'.') stripped.pop_back();
    return name.find(L'.') == std::wstring::npos && MatchFrom(name, 0, stripped, 0);
  }
  return false;
}

void Fill(WIN32_FIND_DATAW& fd, const std::wstring& name, const std::string& host, const struct stat& st) {
  fd = WIN32_FIND_DATAW{};
  bool link = S_ISLNK(st.st_mode);
  fd.dwFileAttributes = AttributesOf(host, st, link);
  fd.ftCreationTime = ToFileTime(BirthTime(host, st));
  fd.ftLastAccessTime = ToFileTime(st.st_atim);
  fd.ftLastWriteTime = ToFileTime(st.st_mtim);
  if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    struct stat target = st;
    if (link) stat(host.c_str(), &target);
    unsigned long long size = S_ISREG(target.st_mode) ? static_cast<unsigned long long>(target.st_size) : 0;
    fd.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    fd.nFileSizeLow = static_cast<DWORD>(size);
  }
  if (link) fd.dwReserved0 = 0xA000000Cu;  // IO_REPARSE_TAG_SYMLINK
  name.copy(fd.cFileName, std::min<size_t>(name.size(), MAX_PATH - 1));
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
  if (!findData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (!fileName || !*fileName) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::wstring in(fileName);
  size_t sep = in.find_last_of(L"\\/");
  std::wstring folder, pattern;
  if (sep != std::wstring::npos) {
    folder = in.substr(0, sep + 1);
    pattern = in.substr(sep + 1);
  } else if (in.size() >= 2 && in[1] == L':') {
    folder = in.substr(0, 2);
    pattern = in.substr(2);
  } else {
    folder = L".";
    pattern = in;
  }
  if (pattern.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto dir = Resolve(folder.c_str());
  if (!dir) return INVALID_HANDLE_VALUE;
  if (!IsDir(dir->host)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  DIR* d = opendir(dir->host.c_str());
  if (!d) {
    SetLastError(ErrnoToWin32(errno));
    return INVALID_HANDLE_VALUE;
  }
  std::vector<std::pair<std::wstring, std::string>> names;  // Windows name, host name
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (n.rfind(".~copy.", 0) == 0) continue;  // a copy in progress is not there yet
    names.push_back({winsim::FromUtf8(n), n});
  }
  closedir(d);
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
    std::wstring fa = winsim::FoldCase(a.first), fb = winsim::FoldCase(b.first);
    return fa != fb ? fa < fb : a.first < b.first;
  });
  auto obj = std::make_shared<FindObject>();
  std::string base = dir->host == "/" ? "" : dir->host;
  if (dir->windows.size() > 3) {
    for (const wchar_t* dot : {L".", L".."}) {
      if (!MatchName(dot, pattern)) continue;
      std::string h = base + "/" + (dot[1] ? ".." : ".");
      struct stat st;
      if (stat(h.c_str(), &st) != 0) continue;
      WIN32_FIND_DATAW fd;
      Fill(fd, dot, h, st);
      obj->entries.push_back(fd);
    }
  }
  for (const auto& [wname, hname] : names) {
    if (wname.size() >= MAX_PATH || !MatchName(wname, pattern)) continue;
    std::string h = base + "/" + hname;
    struct stat st;
    if (lstat(h.c_str(), &st) != 0) continue;
    WIN32_FIND_DATAW fd;
    Fill(fd, wname, h, st);
    obj->entries.push_back(fd);
  }
  if (obj->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *findData = obj->entries[0];
  obj->next = 1;
  HANDLE h = InsertHandle(obj);
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW findData) {
  auto obj = LookupHandleAs<FindObject>(find);
  if (!obj) return Fail(ERROR_INVALID_HANDLE);
  if (!findData) return Fail(ERROR_INVALID_PARAMETER);
  if (obj->next >= obj->entries.size()) return Fail(ERROR_NO_MORE_FILES);
  *findData = obj->entries[obj->next++];
  return Succeed();
}

BOOL FindClose(HANDLE find) {
  if (!LookupHandleAs<FindObject>(find)) return Fail(ERROR_INVALID_HANDLE);
  RemoveHandle(find);
  return Succeed();
}

// ---- Attributes ----

DWORD GetFileAttributesW(LPCWSTR fileName) {
  auto path = Resolve(fileName);
  if (!path) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  if (lstat(path->host.c_str(), &st) != 0) {
    SetLastError(errno == ENOENT ? MissingStatus(path->host) : ErrnoToWin32(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  if (EndsWithSeparator(fileName) && !IsDir(path->host)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_FILE_ATTRIBUTES;
  }
  SetLastError(ERROR_SUCCESS);
  return AttributesOf(path->host, st, S_ISLNK(st.st_mode));
}

BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  if (level != GetFileExInfoStandard || !info) return Fail(ERROR_INVALID_PARAMETER);
  auto path = Resolve(fileName);
  if (!path) return FALSE;
  struct stat st;
  if (lstat(path->host.c_str(), &st) != 0) return Fail(errno == ENOENT ? MissingStatus(path->host) : ErrnoToWin32(errno));
  if (EndsWithSeparator(fileName) && !IsDir(path->host)) return Fail(ERROR_INVALID_NAME);
  WIN32_FIND_DATAW fd;
  Fill(fd, L"", path->host, st);
  auto* out = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
  out->dwFileAttributes = fd.dwFileAttributes;
  out->ftCreationTime = fd.ftCreationTime;
  out->ftLastAccessTime = fd.ftLastAccessTime;
  out->ftLastWriteTime = fd.ftLastWriteTime;
  out->nFileSizeHigh = fd.nFileSizeHigh;
  out->nFileSizeLow = fd.nFileSizeLow;
  return Succeed();
}

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes) {
  auto path = Resolve(fileName);
  if (!path) return FALSE;
  struct stat st;
  if (lstat(path->host.c_str(), &st) != 0) return Fail(errno == ENOENT ? MissingStatus(path->host) : ErrnoToWin32(errno));
  if (DWORD s = WriteCheck(*path, true)) return Fail(s);
  if (!StoreAttributes(path->host, attributes & ~(FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_DIRECTORY)))
    return Fail(ErrnoToWin32(errno));
  return Succeed();
}

BOOL PathFileExistsW(LPCWSTR path) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER);
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

BOOL PathIsDirectoryW(LPCWSTR path) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER);
  DWORD a = GetFileAttributesW(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) ? FILE_ATTRIBUTE_DIRECTORY : FALSE;
}
