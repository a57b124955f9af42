// File handles: CreateFileW and the calls on an open file.
#include "internal/files.h"

#include "internal/handles.h"
#include "internal/host.h"
#include "winsim/errors.h"
#include "winsim/files.h"
#include "winsim/machine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

namespace winsim::detail {

namespace {

constexpr DWORD kReadRights = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr DWORD kDeleteRights = DELETE | GENERIC_ALL;
constexpr DWORD kWriteAttributeRights = kWriteRights | FILE_WRITE_ATTRIBUTES;
constexpr DWORD kValidCreateAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                         FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY |
                                         FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

struct FileObject;

std::mutex g_openMutex;
std::set<FileObject*>& OpenFiles() {
  static auto* files = new std::set<FileObject*>;
  return *files;
}

struct FileObject : KernelObject {
  int fd = -1;
  DWORD access = 0;
  DWORD share = 0;
  DWORD flags = 0;
  bool directory = false;
  bool device = false;  // CON or NUL: no file, no share rules
  dev_t dev = 0;
  ino_t ino = 0;
  std::string host;

  bool CanRead() const { return access & kReadRights; }
  bool CanWrite() const { return access & kWriteRights; }
  bool CanDelete() const { return (access & kDeleteRights) || (flags & FILE_FLAG_DELETE_ON_CLOSE); }
  // A handle for attributes only (or no access at all) takes no part in share modes.
  bool SharesData() const { return CanRead() || CanWrite() || CanDelete(); }

  ~FileObject() override {
    {
      std::lock_guard<std::mutex> lock(g_openMutex);
      OpenFiles().erase(this);
    }
    if (fd >= 0) close(fd);
    if (flags & FILE_FLAG_DELETE_ON_CLOSE) {
      struct stat st;
      if (lstat(host.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
        DropAttributes(st);
        if (directory)
          rmdir(host.c_str());
        else
          unlink(host.c_str());
      }
    }
  }
};

std::shared_ptr<FileObject> FileOf(HANDLE h) {
  auto f = LookupHandleAs<FileObject>(h);
  if (!f) SetLastError(ERROR_INVALID_HANDLE);
  return f;
}

bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

HANDLE FailHandle(DWORD code) {
  SetLastError(code);
  return INVALID_HANDLE_VALUE;
}

// Share modes between processes: every CreateFileW handle of a file holds shared OFD locks on
// bytes far beyond any content, one for each right it has and one for each it refuses to share.
// The kernel drops them with the descriptor, so they end with the process, however it ends.
constexpr off_t kShareLockBase = 0x7FFFFFFF00000000LL;
enum ShareSlot { kHasRead, kHasWrite, kHasDelete, kRefusesRead, kRefusesWrite, kRefusesDelete };

bool SlotHeld(int fd, ShareSlot slot) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareLockBase + slot;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

void TakeSlot(int fd, ShareSlot slot) {
  struct flock fl = {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareLockBase + slot;
  fl.l_len = 1;
  fcntl(fd, F_OFD_SETLK, &fl);
}

void TakeShareSlots(const FileObject& f) {
  if (!f.SharesData()) return;
  if (f.CanRead()) TakeSlot(f.fd, kHasRead);
  if (f.CanWrite()) TakeSlot(f.fd, kHasWrite);
  if (f.CanDelete()) TakeSlot(f.fd, kHasDelete);
  if (!(f.share & FILE_SHARE_READ)) TakeSlot(f.fd, kRefusesRead);
  if (!(f.share & FILE_SHARE_WRITE)) TakeSlot(f.fd, kRefusesWrite);
  if (!(f.share & FILE_SHARE_DELETE)) TakeSlot(f.fd, kRefusesDelete);
}

// What every handle of the file, in any process, says to a new open with access and share.
DWORD OtherHoldersCheck(const std::string& host, const struct stat& st, DWORD access, DWORD share) {
  int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return ERROR_SUCCESS;
  struct stat now;
  DWORD status = ERROR_SUCCESS;
  if (fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
    bool read = access & kReadRights, write = access & kWriteRights, del = access & kDeleteRights;
    if ((read && SlotHeld(fd, kRefusesRead)) || (write && SlotHeld(fd, kRefusesWrite)) ||
        (del && SlotHeld(fd, kRefusesDelete)) || (!(share & FILE_SHARE_READ) && SlotHeld(fd, kHasRead)) ||
        (!(share & FILE_SHARE_WRITE) && SlotHeld(fd, kHasWrite)) ||
        (!(share & FILE_SHARE_DELETE) && SlotHeld(fd, kHasDelete)))
      status = ERROR_SHARING_VIOLATION;
  }
  close(fd);
  return status;
}

// One open of the machine at a time checks and takes share locks, so that two processes
// cannot both pass the check for handles that exclude each other.
class ShareTurn {
 public:
  ShareTurn() {
    fd_ = open((winsim::MachineRoot() + "/.share-turn").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0)
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~ShareTurn() {
    if (fd_ >= 0) close(fd_);
  }
  ShareTurn(const ShareTurn&) = delete;
  ShareTurn& operator=(const ShareTurn&) = delete;

 private:
  int fd_ = -1;
};

// CON and NUL as Windows opens them from any folder: the console (its input for reading, its
// output for writing) and the null device. The machine has no printer or serial ports.
HANDLE OpenDevice(const std::wstring& device, DWORD access, DWORD share) {
  int fd = -1;
  if (device == L"NUL")
    fd = open("/dev/null", ((access & kWriteRights) ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  else if (device == L"CON")
    fd = fcntl((access & kWriteRights) ? STDOUT_FILENO : STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  else
    return FailHandle(ERROR_FILE_NOT_FOUND);
  if (fd < 0) return FailHandle(ErrnoToWin32(errno));
  auto obj = std::make_shared<FileObject>();
  obj->fd = fd;
  obj->access = access;
  obj->share = share;
  obj->device = true;
  HANDLE h = InsertHandle(obj);
  SetLastError(ERROR_SUCCESS);
  return h;
}

}  // namespace

DWORD ShareCheck(const struct stat& st, DWORD access, DWORD share, const std::string& host) {
  bool read = access & kReadRights, write = access & kWriteRights, del = access & kDeleteRights;
  // Windows checks share modes only for data and delete access: attributes stay readable.
  if (!read && !write && !del) return ERROR_SUCCESS;
  if (!host.empty() && S_ISREG(st.st_mode))
    if (DWORD s = OtherHoldersCheck(host, st, access, share)) return s;
  std::lock_guard<std::mutex> lock(g_openMutex);
  for (FileObject* f : OpenFiles()) {
    if (f->dev != st.st_dev || f->ino != st.st_ino || !f->SharesData()) continue;
    if ((read && !(f->share & FILE_SHARE_READ)) || (write && !(f->share & FILE_SHARE_WRITE)) ||
        (del && !(f->share & FILE_SHARE_DELETE)))
      return ERROR_SHARING_VIOLATION;
    if ((f->CanRead() && !(share & FILE_SHARE_READ)) || (f->CanWrite() && !(share & FILE_SHARE_WRITE)) ||
        (f->CanDelete() && !(share & FILE_SHARE_DELETE)))
      return ERROR_SHARING_VIOLATION;
  }
  return ERROR_SUCCESS;
}

std::set<int> OwnHandleDescriptors() {
  std::set<int> fds;
  std::lock_guard<std::mutex> lock(g_openMutex);
  for (FileObject* f : OpenFiles()) fds.insert(f->fd);
  return fds;
}

// The host descriptor of a file handle (-1: not a file), for writers that must not allocate.
int FileDescriptorOf(HANDLE handle) {
  auto f = LookupHandleAs<FileObject>(handle);
  return f && !f->directory && !f->device ? f->fd : -1;
}

}  // namespace winsim::detail

using namespace winsim::detail;

HANDLE CreateFileW(LPCWSTR fileName, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile) {
  (void)security;
  (void)templateFile;
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return FailHandle(ERROR_INVALID_PARAMETER);
  if (disposition == TRUNCATE_EXISTING && !(access & kWriteRights)) return FailHandle(ERROR_INVALID_PARAMETER);
  if (fileName && *fileName) {
    std::wstring given(fileName);
    if (given.rfind(L"\\\\.\\", 0) == 0) given = given.substr(4);
    std::wstring device = DeviceName(given);
    if (!device.empty()) return OpenDevice(device, access, shareMode);
  }
  auto path = Resolve(fileName);
  if (!path) return INVALID_HANDLE_VALUE;
  const std::string& host = path->host;
  ShareTurn turn;
  const DWORD flags = flagsAndAttributes & 0xFFF00000u;
  const DWORD attributes = flagsAndAttributes & kValidCreateAttributes;
  if (flags & FILE_FLAG_DELETE_ON_CLOSE) access |= DELETE;
  const bool wantWrite = access & kWriteRights;

  struct stat st;
  bool exists = stat(host.c_str(), &st) == 0;
  // "C:\dir\" may name a folder; a file's name never ends with a separator.
  if (EndsWithSeparator(fileName) && !(exists && S_ISDIR(st.st_mode))) return FailHandle(ERROR_INVALID_NAME);
  if (wantWrite || (access & kDeleteRights) || !(disposition == OPEN_EXISTING || (exists && disposition == OPEN_ALWAYS)))
    if (DWORD s = WriteCheck(*path, true)) return FailHandle(s);
  if (!exists) {
    if (errno != ENOENT) return FailHandle(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno));
    DWORD missing = MissingStatus(host);
    if (missing == ERROR_PATH_NOT_FOUND) return FailHandle(ERROR_PATH_NOT_FOUND);
    if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) return FailHandle(ERROR_FILE_NOT_FOUND);
    if (path->windows.size() == 3) return FailHandle(ERROR_ACCESS_DENIED);
  }

  auto obj = std::make_shared<FileObject>();
  obj->access = access;
  obj->share = shareMode;
  obj->flags = flags;
  obj->host = host;

  int oflags = O_CLOEXEC;
  bool replacing = false;
  if (exists && S_ISDIR(st.st_mode)) {
    if (!(flags & FILE_FLAG_BACKUP_SEMANTICS)) return FailHandle(ERROR_ACCESS_DENIED);
    if (disposition == CREATE_NEW) return FailHandle(ERROR_FILE_EXISTS);
    if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) return FailHandle(ERROR_ACCESS_DENIED);
    if (DWORD s = ShareCheck(st, access, shareMode)) return FailHandle(s);
    oflags |= O_RDONLY | O_DIRECTORY;
    obj->directory = true;
  } else {
    if (exists) {
      if (disposition == CREATE_NEW) return FailHandle(ERROR_FILE_EXISTS);
      replacing = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
      if (IsReadOnly(st) && (wantWrite || replacing || (access & kDeleteRights))) return FailHandle(ERROR_ACCESS_DENIED);
      if (disposition == CREATE_ALWAYS) {
        // Windows refuses to overwrite a hidden or system file unless the caller keeps the bit.
        DWORD existing = AttributesOf(host, st, false);
        DWORD keep = existing & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        if ((attributes & keep) != keep) return FailHandle(ERROR_ACCESS_DENIED);
      }
      if (DWORD s = ShareCheck(st, access, shareMode, host)) return FailHandle(s);
      if (replacing) {
        if (DWORD s = FileUsage::Scan().FileBusy(st, host, true)) return FailHandle(s);
      } else if (wantWrite || (access & kDeleteRights)) {
        FileUsage usage = FileUsage::Scan();
        if (usage.RunningImage(st, host)) return FailHandle(wantWrite ? ERROR_SHARING_VIOLATION : ERROR_ACCESS_DENIED);
        if ((access & kDeleteRights) && usage.HeldOpen(st, host)) return FailHandle(ERROR_SHARING_VIOLATION);
      }
    }
    // Readable even for writing, where the host lets us: the share locks need a readable descriptor.
    oflags |= wantWrite ? O_RDWR : O_RDONLY;
    if ((access & FILE_APPEND_DATA) && !(access & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL))) oflags |= O_APPEND;
    switch (disposition) {
      case CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
      case CREATE_ALWAYS: oflags |= O_CREAT | O_TRUNC; break;
      case OPEN_ALWAYS: oflags |= O_CREAT; break;
      case TRUNCATE_EXISTING: oflags |= O_TRUNC; break;
      default: break;
    }
  }
  mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  // Never waits in the open: a pipe or a device put where a file is expected (by anyone who can
  // write that folder) opens at once, and GetFileType tells it from a file.
  oflags |= O_NONBLOCK | O_NOCTTY;
  int fd = open(host.c_str(), oflags, mode);
  if (fd < 0 && errno == EACCES && wantWrite && !(access & kReadRights))
    fd = open(host.c_str(), (oflags & ~O_RDWR) | O_WRONLY, mode);
  if (fd < 0) {
    if (errno == EEXIST) return FailHandle(ERROR_FILE_EXISTS);
    if (errno == ENXIO) return FailHandle(ERROR_PIPE_NOT_CONNECTED);  // a pipe that nobody reads
    return FailHandle(ErrnoToWin32(errno));
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  struct stat now;
  fstat(fd, &now);
  obj->fd = fd;
  obj->dev = now.st_dev;
  obj->ino = now.st_ino;
  bool created = !exists;
  if ((created && (attributes & ~(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL))) ||
      (exists && disposition == CREATE_ALWAYS))
    StoreAttributes(host, (attributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_ARCHIVE);
  if (!obj->directory) TakeShareSlots(*obj);
  {
    std::lock_guard<std::mutex> lock(g_openMutex);
    OpenFiles().insert(obj.get());
  }
  HANDLE h = InsertHandle(obj);
  SetLastError(exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                      : ERROR_SUCCESS);
  return h;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
  auto f = FileOf(file);
  if (!f) return FALSE;
  if (read) *read = 0;
  if (!read && !overlapped) return Fail(ERROR_INVALID_PARAMETER);
  if (f->directory) return Fail(ERROR_INVALID_FUNCTION);
  if (!f->CanRead()) return Fail(ERROR_ACCESS_DENIED);
  if (!buffer && toRead) return Fail(ERROR_NOACCESS);
  if (overlapped) {
    off_t off = static_cast<off_t>((static_cast<unsigned long long>(overlapped->OffsetHigh) << 32) | overlapped->Offset);
    if (lseek(f->fd, off, SEEK_SET) < 0) return Fail(ErrnoToWin32(errno));
  }
  DWORD done = 0;
  auto* p = static_cast<char*>(buffer);
  while (done < toRead) {
    ssize_t n = ::read(f->fd, p + done, toRead - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoToWin32(errno));
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  if (read) *read = done;
  if (overlapped) overlapped->InternalHigh = done;
  if (overlapped && done == 0 && toRead) return Fail(ERROR_HANDLE_EOF);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) {
  auto f = FileOf(file);
  if (!f) return FALSE;
  if (written) *written = 0;
  if (!written && !overlapped) return Fail(ERROR_INVALID_PARAMETER);
  if (f->directory) return Fail(ERROR_INVALID_FUNCTION);
  if (!f->CanWrite()) return Fail(ERROR_ACCESS_DENIED);
  if (!buffer && toWrite) return Fail(ERROR_NOACCESS);
  if (overlapped) {
    off_t off = static_cast<off_t>((static_cast<unsigned long long>(overlapped->OffsetHigh) << 32) | overlapped->Offset);
    if (lseek(f->fd, off, SEEK_SET) < 0) return Fail(ErrnoToWin32(errno));
  }
  DWORD done = 0;
  const auto* p = static_cast<const char*>(buffer);
  while (done < toWrite) {
    ssize_t n = ::write(f->fd, p + done, toWrite - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (written) *written = done;
      return Fail(ErrnoToWin32(errno));
    }
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  if (overlapped) overlapped->InternalHigh = done;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD method) {
  auto f = FileOf(file);
  if (!f) return FALSE;
  off_t base = 0;
  switch (method) {
    case FILE_BEGIN: break;
    case FILE_CURRENT: base = lseek(f->fd, 0, SEEK_CUR); break;
    case FILE_END: {
      struct stat st;
      if (fstat(f->fd, &st) != 0) return Fail(ErrnoToWin32(errno));
      base = st.st_size;
      break;
    }
    default: return Fail(ERROR_INVALID_PARAMETER);
  }
  long long target = static_cast<long long>(base) + distance.QuadPart;
  if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
  if (lseek(f->fd, static_cast<off_t>(target), SEEK_SET) < 0) return Fail(ErrnoToWin32(errno));
  if (newPosition) newPosition->QuadPart = target;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
  LARGE_INTEGER d, pos;
  d.QuadPart = distanceHigh ? (static_cast<LONGLONG>(*distanceHigh) << 32) | static_cast<DWORD>(distance) : distance;
  if (!SetFilePointerEx(file, d, &pos, method)) return INVALID_SET_FILE_POINTER;
  if (distanceHigh) *distanceHigh = pos.u.HighPart;
  return pos.u.LowPart;
}

BOOL SetEndOfFile(HANDLE file) {
  auto f = FileOf(file);
  if (!f) return FALSE;
  if (!f->CanWrite()) return Fail(ERROR_ACCESS_DENIED);
  off_t pos = lseek(f->fd, 0, SEEK_CUR);
  if (pos < 0 || ftruncate(f->fd, pos) != 0) return Fail(ErrnoToWin32(errno));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  auto f = FileOf(file);
  if (!f) return FALSE;
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (fstat(f->fd, &st) != 0) return Fail(ErrnoToWin32(errno));
  size->QuadPart = f->directory ? 0 : st.st_size;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
  if (sizeHigh) *sizeHigh = static_cast<DWORD>(size.u.HighPart);
  return size.u.LowPart;
}

DWORD GetFileType(HANDLE file) {
  auto f = FileOf(file);
  if (!f) return FILE_TYPE_UNKNOWN;
  SetLastError(ERROR_SUCCESS);
  if (f->device) return FILE_TYPE_CHAR;
  // What the host keeps in a folder of the machine that is no file: a pipe, a socket, a device.
  struct stat st;
  if (!f->directory && fstat(f->fd, &st) == 0) {
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return FILE_TYPE_CHAR;
  }
  return FILE_TYPE_DISK;
}

BOOL FlushFileBuffers(HANDLE file) {
  auto f = FileOf(file);
  if (!f) return FALSE;
  if (!f->CanWrite()) return Fail(ERROR_ACCESS_DENIED);
  if (fsync(f->fd) != 0) return Fail(ErrnoToWin32(errno));
  return TRUE;
}


BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) {
  auto f = FileOf(file);
  if (!f) return FALSE;
  struct stat st;
  if (fstat(f->fd, &st) != 0) return Fail(ErrnoToWin32(errno));
  if (creation) *creation = ToFileTime(BirthTimeOfFd(f->fd, st));
  if (lastAccess) *lastAccess = ToFileTime(st.st_atim);
  if (lastWrite) *lastWrite = ToFileTime(st.st_mtim);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite) {
  (void)creation;  // the host keeps no settable creation time
  auto f = FileOf(file);
  if (!f) return FALSE;
  if (!(f->access & kWriteAttributeRights)) return Fail(ERROR_ACCESS_DENIED);
  auto pick = [](const FILETIME* ft) {
    struct timespec ts;
    if (!ft || (ft->dwLowDateTime == 0 && ft->dwHighDateTime == 0) ||
        (ft->dwLowDateTime == 0xFFFFFFFFu && ft->dwHighDateTime == 0xFFFFFFFFu)) {
      ts.tv_sec = 0;
      ts.tv_nsec = UTIME_OMIT;
      return ts;
    }
    return FromFileTime(*ft);
  };
  struct timespec times[2] = {pick(lastAccess), pick(lastWrite)};
  if (futimens(f->fd, times) != 0) return Fail(ErrnoToWin32(errno));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  auto f = FileOf(file);
  if (!f) return FALSE;
  if (!info) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (fstat(f->fd, &st) != 0) return Fail(ErrnoToWin32(errno));
  info->dwFileAttributes = AttributesOf(f->host, st, false);
  info->ftCreationTime = ToFileTime(BirthTimeOfFd(f->fd, st));
  info->ftLastAccessTime = ToFileTime(st.st_atim);
  info->ftLastWriteTime = ToFileTime(st.st_mtim);
  unsigned long long dev = st.st_dev, ino = st.st_ino;
  unsigned long long size = f->directory ? 0 : static_cast<unsigned long long>(st.st_size);
  info->dwVolumeSerialNumber = static_cast<DWORD>(dev ^ (dev >> 32));
  info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(size);
  info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  info->nFileIndexHigh = static_cast<DWORD>(ino >> 32);
  info->nFileIndexLow = static_cast<DWORD>(ino);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
