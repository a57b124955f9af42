// The operations, each over the machine's Win32 file functions so that they fail as Windows does.
#include "internal/files.h"
#include "internal/share.h"
#include "winsim/filesystem.h"

#include "winsim/errors.h"
#include "winsim/files.h"
#include "winsim/machine.h"
#include "winsim/strings.h"

#include <codecvt>
#include <cerrno>
#include <locale>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winsim::filesystem {

namespace {

class WindowsCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "system"; }
  std::string message(int code) const override {
    char buf[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, buf, sizeof buf, nullptr);
    if (n == 0) return "Unknown error " + std::to_string(code);
    std::string s(buf, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  }
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (code) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_BAD_NETPATH: return std::errc::no_such_file_or_directory;
      case ERROR_ACCESS_DENIED: return std::errc::permission_denied;
      case ERROR_SHARING_VIOLATION:
      case ERROR_LOCK_VIOLATION: return std::errc::device_or_resource_busy;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS: return std::errc::file_exists;
      case ERROR_DIR_NOT_EMPTY: return std::errc::directory_not_empty;
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL: return std::errc::no_space_on_device;
      case ERROR_INVALID_PARAMETER:
      case ERROR_INVALID_NAME:
      case ERROR_BAD_PATHNAME: return std::errc::invalid_argument;
      case ERROR_DIRECTORY: return std::errc::not_a_directory;
      case ERROR_NOT_SAME_DEVICE: return std::errc::cross_device_link;
      case ERROR_FILENAME_EXCED_RANGE: return std::errc::filename_too_long;
      case ERROR_NOT_ENOUGH_MEMORY:
      case ERROR_OUTOFMEMORY: return std::errc::not_enough_memory;
      case ERROR_REQUEST_ABORTED: return std::errc::operation_canceled;
      default: return std::error_condition(code, *this);
    }
  }
};

std::error_code LastError() {
  DWORD e = GetLastError();
  return make_windows_error(e ? e : ERROR_GEN_FAILURE);
}

[[noreturn]] void Throw(const char* op, const path& p, const std::error_code& ec) { throw filesystem_error(op, p, ec); }
[[noreturn]] void Throw(const char* op, const path& a, const path& b, const std::error_code& ec) {
  throw filesystem_error(op, a, b, ec);
}

std::string Quoted(const path& p) { return "\"" + p.string() + "\""; }

bool NotFound(DWORD e) {
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME ||
         e == ERROR_INVALID_DRIVE || e == ERROR_NOT_READY || e == ERROR_BAD_NETPATH || e == ERROR_BAD_PATHNAME;
}

file_status StatusOf(const path& p, bool followLinks, std::error_code& ec) {
  ec.clear();
  DWORD a = GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    if (NotFound(e)) return file_status(file_not_found);
    ec = make_windows_error(e);
    return file_status(status_error);
  }
  if (!followLinks && (a & FILE_ATTRIBUTE_REPARSE_POINT)) return file_status(symlink_file);
  return file_status((a & FILE_ATTRIBUTE_DIRECTORY) ? directory_file : regular_file);
}

std::time_t ToTimeT(const FILETIME& ft) {
  long long t = static_cast<long long>((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return static_cast<std::time_t>((t - 116444736000000000LL) / 10000000LL);
}

FILETIME FromTimeT(std::time_t t) {
  unsigned long long v = static_cast<unsigned long long>(static_cast<long long>(t) * 10000000LL + 116444736000000000LL);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

// Throwing forms over the error_code forms.
template <class F>
auto OrThrow(const char* op, const path& p, F&& f) {
  std::error_code ec;
  auto r = f(ec);
  if (ec) Throw(op, p, ec);
  return r;
}

}  // namespace

const std::error_category& windows_category() {
  static const WindowsCategory category;
  return category;
}

filesystem_error::filesystem_error(const std::string& what, std::error_code ec)
    : std::system_error(ec, what), data_(std::make_shared<Data>()) {
  data_->text = what + ": " + ec.message();
}

filesystem_error::filesystem_error(const std::string& what, const path& p1, std::error_code ec)
    : std::system_error(ec, what), data_(std::make_shared<Data>()) {
  data_->p1 = p1;
  data_->text = what + ": " + ec.message() + ": " + Quoted(p1);
}

filesystem_error::filesystem_error(const std::string& what, const path& p1, const path& p2, std::error_code ec)
    : std::system_error(ec, what), data_(std::make_shared<Data>()) {
  data_->p1 = p1;
  data_->p2 = p2;
  data_->text = what + ": " + ec.message() + ": " + Quoted(p1) + ", " + Quoted(p2);
}

// ---- Status ----

file_status status(const path& p, std::error_code& ec) noexcept { return StatusOf(p, true, ec); }
file_status status(const path& p) {
  return OrThrow("status", p, [&](std::error_code& ec) { return status(p, ec); });
}
file_status symlink_status(const path& p, std::error_code& ec) noexcept { return StatusOf(p, false, ec); }
file_status symlink_status(const path& p) {
  return OrThrow("symlink_status", p, [&](std::error_code& ec) { return symlink_status(p, ec); });
}
bool exists(const path& p, std::error_code& ec) noexcept { return exists(status(p, ec)); }
bool exists(const path& p) { return exists(status(p)); }
bool is_directory(const path& p, std::error_code& ec) noexcept { return is_directory(status(p, ec)); }
bool is_directory(const path& p) { return is_directory(status(p)); }
bool is_regular_file(const path& p, std::error_code& ec) noexcept { return is_regular_file(status(p, ec)); }
bool is_regular_file(const path& p) { return is_regular_file(status(p)); }
bool is_symlink(const path& p, std::error_code& ec) noexcept { return is_symlink(symlink_status(p, ec)); }
bool is_symlink(const path& p) { return is_symlink(symlink_status(p)); }

bool is_empty(const path& p, std::error_code& ec) noexcept {
  file_status st = status(p, ec);
  if (ec) return false;
  if (st.type() == file_not_found) {
    ec = make_windows_error(ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (is_directory(st)) {
    directory_iterator it(p, ec);
    return !ec && it == directory_iterator();
  }
  return file_size(p, ec) == 0 && !ec;
}
bool is_empty(const path& p) {
  return OrThrow("is_empty", p, [&](std::error_code& ec) { return is_empty(p, ec); });
}

// ---- Creating and removing ----

bool create_directory(const path& p, std::error_code& ec) noexcept {
  ec.clear();
  if (CreateDirectoryW(p.c_str(), nullptr)) return true;
  DWORD e = GetLastError();
  std::error_code ignored;
  if (e == ERROR_ALREADY_EXISTS && is_directory(p, ignored)) return false;
  ec = make_windows_error(e);
  return false;
}
bool create_directory(const path& p) {
  return OrThrow("create_directory", p, [&](std::error_code& ec) { return create_directory(p, ec); });
}

bool create_directories(const path& p, std::error_code& ec) noexcept {
  ec.clear();
  if (p.empty()) {
    ec = make_windows_error(ERROR_PATH_NOT_FOUND);
    return false;
  }
  file_status st = status(p, ec);
  if (ec) return false;
  if (is_directory(st)) return false;
  if (exists(st)) {
    ec = make_windows_error(ERROR_ALREADY_EXISTS);
    return false;
  }
  path parent = p.parent_path();
  bool created = false;
  if (!parent.empty() && parent != p) {
    created = create_directories(parent, ec);
    if (ec) return false;
  }
  return create_directory(p, ec) || created;
}
bool create_directories(const path& p) {
  return OrThrow("create_directories", p, [&](std::error_code& ec) { return create_directories(p, ec); });
}

bool remove(const path& p, std::error_code& ec) noexcept {
  ec.clear();
  DWORD a = GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    if (NotFound(e)) return false;
    ec = make_windows_error(e);
    return false;
  }
  BOOL ok;
  if (a & FILE_ATTRIBUTE_DIRECTORY) {
    ok = RemoveDirectoryW(p.c_str());
  } else {
    // A read-only file goes too, as the standard libraries of Windows remove it.
    if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(p.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
    ok = DeleteFileW(p.c_str());
    if (!ok && (a & FILE_ATTRIBUTE_READONLY)) {
      DWORD e = GetLastError();
      SetFileAttributesW(p.c_str(), a);
      SetLastError(e);
    }
  }
  if (!ok) {
    ec = LastError();
    return false;
  }
  return true;
}
bool remove(const path& p) {
  return OrThrow("remove", p, [&](std::error_code& ec) { return remove(p, ec); });
}

std::uintmax_t remove_all(const path& p, std::error_code& ec) noexcept {
  const auto failed = static_cast<std::uintmax_t>(-1);
  file_status st = symlink_status(p, ec);
  if (ec) return failed;
  if (st.type() == file_not_found) return 0;
  std::uintmax_t count = 0;
  if (is_directory(st)) {
    if (DWORD s = winsim::detail::RemoveFolderContents(p.c_str(), &count)) {
      ec = make_windows_error(s);
      return failed;
    }
  }
  if (remove(p, ec)) ++count;
  return ec ? failed : count;
}
std::uintmax_t remove_all(const path& p) {
  return OrThrow("remove_all", p, [&](std::error_code& ec) { return remove_all(p, ec); });
}

void rename(const path& from, const path& to, std::error_code& ec) noexcept {
  ec.clear();
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) ec = LastError();
}
void rename(const path& from, const path& to) {
  std::error_code ec;
  rename(from, to, ec);
  if (ec) Throw("rename", from, to, ec);
}

// ---- Copying ----

bool copy_file(const path& from, const path& to, copy_options options, std::error_code& ec) noexcept {
  ec.clear();
  file_status target = status(to, ec);
  if (ec) return false;
  bool overwrite = false;
  if (exists(target)) {
    if (equivalent(from, to, ec) || ec) {
      if (!ec) ec = make_windows_error(ERROR_FILE_EXISTS);
      return false;
    }
    if ((options & copy_options::skip_existing) != copy_options::none) return false;
    if ((options & copy_options::update_existing) != copy_options::none) {
      std::time_t a = last_write_time(from, ec);
      if (ec) return false;
      std::time_t b = last_write_time(to, ec);
      if (ec) return false;
      if (a <= b) return false;
      overwrite = true;
    }
    if ((options & copy_options::overwrite_existing) != copy_options::none) overwrite = true;
  }
  if (!CopyFileW(from.c_str(), to.c_str(), overwrite ? FALSE : TRUE)) {
    ec = LastError();
    return false;
  }
  return true;
}
bool copy_file(const path& from, const path& to, copy_options options) {
  std::error_code ec;
  bool r = copy_file(from, to, options, ec);
  if (ec) Throw("copy_file", from, to, ec);
  return r;
}
bool copy_file(const path& from, const path& to, std::error_code& ec) noexcept {
  return copy_file(from, to, copy_options::none, ec);
}
bool copy_file(const path& from, const path& to) { return copy_file(from, to, copy_options::none); }
bool copy_file(const path& from, const path& to, copy_option option, std::error_code& ec) noexcept {
  return copy_file(from, to, option == copy_option::overwrite_if_exists ? copy_options::overwrite_existing
                                                                         : copy_options::none, ec);
}
bool copy_file(const path& from, const path& to, copy_option option) {
  return copy_file(from, to, option == copy_option::overwrite_if_exists ? copy_options::overwrite_existing
                                                                         : copy_options::none);
}

void copy(const path& from, const path& to, copy_options options, std::error_code& ec) noexcept {
  file_status st = status(from, ec);
  if (ec) return;
  if (!exists(st)) {
    ec = make_windows_error(ERROR_FILE_NOT_FOUND);
    return;
  }
  if (is_directory(st)) {
    create_directory(to, ec);
    if (ec || (options & copy_options::recursive) == copy_options::none) return;
    for (directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
      copy(it->path(), to / it->path().filename(), options, ec);
      if (ec) return;
    }
    return;
  }
  if ((options & copy_options::directories_only) != copy_options::none) return;
  std::error_code ignored;
  if (is_directory(to, ignored))
    copy_file(from, to / from.filename(), options, ec);
  else
    copy_file(from, to, options, ec);
}
void copy(const path& from, const path& to, copy_options options) {
  std::error_code ec;
  copy(from, to, options, ec);
  if (ec) Throw("copy", from, to, ec);
}
void copy(const path& from, const path& to, std::error_code& ec) noexcept { copy(from, to, copy_options::none, ec); }
void copy(const path& from, const path& to) { copy(from, to, copy_options::none); }

// ---- Sizes and times ----

std::uintmax_t file_size(const path& p, std::error_code& ec) noexcept {
  ec.clear();
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) {
    ec = LastError();
    return static_cast<std::uintmax_t>(-1);
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    ec = std::make_error_code(std::errc::is_a_directory);
    return static_cast<std::uintmax_t>(-1);
  }
  return (static_cast<std::uintmax_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}
std::uintmax_t file_size(const path& p) {
  return OrThrow("file_size", p, [&](std::error_code& ec) { return file_size(p, ec); });
}

std::time_t last_write_time(const path& p, std::error_code& ec) noexcept {
  ec.clear();
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) {
    ec = LastError();
    return static_cast<std::time_t>(-1);
  }
  return ToTimeT(data.ftLastWriteTime);
}
std::time_t last_write_time(const path& p) {
  return OrThrow("last_write_time", p, [&](std::error_code& ec) { return last_write_time(p, ec); });
}

void last_write_time(const path& p, std::time_t t, std::error_code& ec) noexcept {
  ec.clear();
  HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = LastError();
    return;
  }
  FILETIME ft = FromTimeT(t);
  if (!SetFileTime(h, nullptr, nullptr, &ft)) ec = LastError();
  CloseHandle(h);
}
void last_write_time(const path& p, std::time_t t) {
  std::error_code ec;
  last_write_time(p, t, ec);
  if (ec) Throw("last_write_time", p, ec);
}

space_info space(const path& p, std::error_code& ec) noexcept {
  ec.clear();
  space_info info{static_cast<std::uintmax_t>(-1), static_cast<std::uintmax_t>(-1), static_cast<std::uintmax_t>(-1)};
  path dir = p;
  std::error_code ignored;
  if (is_regular_file(p, ignored)) dir = p.parent_path();
  ULARGE_INTEGER avail, total, freeAll;
  if (!GetDiskFreeSpaceExW(dir.c_str(), &avail, &total, &freeAll)) {
    ec = LastError();
    return info;
  }
  info.capacity = total.QuadPart;
  info.free = freeAll.QuadPart;
  info.available = avail.QuadPart;
  return info;
}
space_info space(const path& p) {
  return OrThrow("space", p, [&](std::error_code& ec) { return space(p, ec); });
}

// ---- Folders and names ----

path current_path(std::error_code& ec) {
  ec.clear();
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) {
      ec = LastError();
      return path();
    }
    if (n < buf.size()) return path(buf.substr(0, n));
    buf.resize(n);
  }
}
path current_path() {
  return OrThrow("current_path", path(), [&](std::error_code& ec) { return current_path(ec); });
}
void current_path(const path& p, std::error_code& ec) noexcept {
  ec.clear();
  if (!SetCurrentDirectoryW(p.c_str())) ec = LastError();
}
void current_path(const path& p) {
  std::error_code ec;
  current_path(p, ec);
  if (ec) Throw("current_path", p, ec);
}

path temp_directory_path(std::error_code& ec) {
  ec.clear();
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) {
    ec = LastError();
    return path();
  }
  std::wstring s(buf, n);
  if (s.size() > 3 && (s.back() == L'\\' || s.back() == L'/')) s.pop_back();
  path p(s);
  if (!is_directory(p, ec)) {
    if (!ec) ec = make_windows_error(ERROR_PATH_NOT_FOUND);
    return path();
  }
  return p;
}
path temp_directory_path() {
  return OrThrow("temp_directory_path", path(), [&](std::error_code& ec) { return temp_directory_path(ec); });
}

path absolute(const path& p, const path& base, std::error_code& ec) {
  ec.clear();
  if (p.is_absolute()) return p;
  path b = base.is_absolute() ? base : absolute(base, current_path(ec), ec);
  if (ec) return path();
  if (p.has_root_name()) {
    if (p.has_root_directory()) return p;
    if (p.root_name() == b.root_name()) return b / p.relative_path();
    return p.root_name() / path(L"\\") / p.relative_path();
  }
  if (p.has_root_directory()) return b.root_name() / p;
  return p.empty() ? b : b / p;
}
path absolute(const path& p, const path& base) {
  return OrThrow("absolute", p, [&](std::error_code& ec) { return absolute(p, base, ec); });
}

path canonical(const path& p, const path& base, std::error_code& ec) {
  path a = absolute(p, base, ec);
  if (ec) return path();
  path n = a.lexically_normal();
  std::wstring s = n.native();
  if (s.size() > 3 && s.back() == L'\\') s.pop_back();
  n = path(s);
  file_status st = status(n, ec);
  if (ec) return path();
  if (!exists(st)) {
    ec = make_windows_error(ERROR_FILE_NOT_FOUND);
    return path();
  }
  return n;
}
path canonical(const path& p, std::error_code& ec) {
  path cwd = current_path(ec);
  if (ec) return path();
  return canonical(p, cwd, ec);
}
path canonical(const path& p, const path& base) {
  return OrThrow("canonical", p, [&](std::error_code& ec) { return canonical(p, base, ec); });
}
path system_complete(const path& p) { return absolute(p, current_path()); }

namespace {

bool Identity(const path& p, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  return ok;
}

}  // namespace

bool equivalent(const path& a, const path& b, std::error_code& ec) noexcept {
  ec.clear();
  BY_HANDLE_FILE_INFORMATION ia, ib;
  bool okA = Identity(a, ia);
  bool okB = Identity(b, ib);
  if (!okA && !okB) {
    ec = LastError();
    return false;
  }
  if (!okA || !okB) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}
bool equivalent(const path& a, const path& b) {
  std::error_code ec;
  bool r = equivalent(a, b, ec);
  if (ec) Throw("equivalent", a, b, ec);
  return r;
}

path unique_path(const path& model, std::error_code& ec) {
  ec.clear();
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const wchar_t* hex = L"0123456789abcdef";
  std::wstring s = model.native();
  for (auto& c : s)
    if (c == L'%') c = hex[rng() & 15];
  return path(s);
}
path unique_path(const path& model) {
  std::error_code ec;
  return unique_path(model, ec);
}

// ---- Streams ----

namespace detail {

std::string StreamShare::Take(const path& p, std::ios_base::openmode mode) {
  Release();
  // The same names, redirection and drive rules as the file functions.
  auto resolved = winsim::detail::Resolve(p.c_str(), false);
  if (!resolved) return {};
  if (winsim::detail::EndsWithSeparator(p.c_str())) {
    SetLastError(ERROR_INVALID_NAME);
    return {};
  }
  const bool writing = mode & std::ios_base::out;
  if (writing) {
    if (DWORD s = winsim::detail::WriteCheck(*resolved, true)) {
      SetLastError(s);
      return {};
    }
    DWORD a = GetFileAttributesW(p.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY))) {
      SetLastError(ERROR_ACCESS_DENIED);
      return {};
    }
  }
  const std::string& host = resolved->host;
  const DWORD access = ((mode & std::ios_base::in) ? GENERIC_READ : 0) | (writing ? GENERIC_WRITE : 0);
  int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // A file the stream makes is made here, so that it is held from its first moment.
  const bool makes = writing && (!(mode & std::ios_base::in) || (mode & (std::ios_base::trunc | std::ios_base::app)));
  if (fd < 0 && errno == ENOENT && makes) {
    fd = open(host.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0)
      made_ = true;
    else if (errno == EEXIST)  // made by another open in the meantime
      fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  }
  // Nothing to hold: the stream's own open says what the host says.
  if (fd < 0) return host;
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    close(fd);
    // A stream opens files only: a pipe or a device in their place would hold its open for good.
    return known && !S_ISDIR(st.st_mode) ? std::string() : host;
  }
  if (DWORD s = winsim::detail::TakeHoldIfAllowed(fd, access, FILE_SHARE_READ | FILE_SHARE_WRITE)) {
    close(fd);
    SetLastError(s);
    return {};
  }
  winsim::detail::NoteHold(fd, true);
  fd_ = fd;
  return host;
}

void StreamShare::Release() {
  winsim::detail::CloseHeld(fd_);
  fd_ = -1;
  made_ = false;
}

std::locale Utf8Locale() {
  static const std::locale utf8 = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      try {
        return std::locale(std::locale::classic(), new std::codecvt_byname<wchar_t, char, std::mbstate_t>(name));
      } catch (const std::exception&) {
      }
    }
    return std::locale::classic();
  }();
  return utf8;
}

}  // namespace detail

}  // namespace winsim::filesystem
