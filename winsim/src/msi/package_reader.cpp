// Shared by the engine's reader process and winsim-msicheck; it uses libmsi only.
#include "package_reader.h"

#include <libmsi.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifndef SYS_close_range
// Headers older than this call lack its number, which is all syscall() needs. A kernel without the
// call fails it, and SetUpReaderCopy then closes descriptors one by one.
#define SYS_close_range 436
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace winsim::msi {

namespace {

// Every row of a query, every field as text; false when the query cannot be made.
bool ReadAll(LibmsiDatabase* db, const std::string& sql, std::vector<std::string>* firstColumn) {
  GError* error = nullptr;
  LibmsiQuery* query = libmsi_query_new(db, sql.c_str(), &error);
  g_clear_error(&error);
  if (!query) return false;
  // A query that was made but fails to execute or fetch still gives true: the rows read so far
  // stand, and only a query that cannot be made counts as a failure.
  if (libmsi_query_execute(query, nullptr, &error)) {
    LibmsiRecord* types = libmsi_query_get_column_info(query, LIBMSI_COL_INFO_TYPES, &error);
    g_clear_error(&error);
    if (types) g_object_unref(types);
    while (LibmsiRecord* row = libmsi_query_fetch(query, &error)) {
      // Record fields count from 1. Each text is fetched and freed even when nobody keeps it, so
      // that libmsi has to decode every field here, in the process that may crash.
      for (guint i = 1; i <= libmsi_record_get_field_count(row); ++i) {
        gchar* text = libmsi_record_get_string(row, i);
        if (i == 1 && firstColumn && text) firstColumn->push_back(text);
        g_free(text);
      }
      g_object_unref(row);
    }
  }
  g_clear_error(&error);
  libmsi_query_close(query, nullptr);
  g_object_unref(query);
  return true;
}

// Reads exactly n bytes; false at the end of the stream or on an error.
bool ReadExactly(int fd, void* to, size_t n) {
  auto* at = static_cast<char*>(to);
  while (n > 0) {
    // A stream socket may hand over fewer bytes than asked, so the rest is asked for until n is
    // used up; 0 means the other end closed.
    const ssize_t got = ::read(fd, at, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

bool ReadWholePackage(const char* hostPath) {
  GError* error = nullptr;
  LibmsiDatabase* db = libmsi_database_new(hostPath, LIBMSI_DB_FLAGS_READONLY, nullptr, &error);
  g_clear_error(&error);
  if (!db) return false;
  const bool read = ReadWholePackage(db);
  g_object_unref(db);
  return read;
}

bool ReadWholePackage(LibmsiDatabase* db) {
  GError* error = nullptr;
  LibmsiSummaryInfo* summary = libmsi_summary_info_new(db, 0, &error);
  g_clear_error(&error);
  if (summary) {
    GArray* properties = libmsi_summary_info_get_properties(summary);
    for (guint i = 0; properties && i < properties->len; ++i) {
      auto property = static_cast<LibmsiProperty>(g_array_index(properties, int, i));
      // The getter follows the stored type, because asking for a text where a number is stored
      // would have libmsi treat the number as an address.
      switch (libmsi_summary_info_get_property_type(summary, property, &error)) {
        case LIBMSI_PROPERTY_TYPE_STRING: libmsi_summary_info_get_string(summary, property, &error); break;
        case LIBMSI_PROPERTY_TYPE_INT: libmsi_summary_info_get_int(summary, property, &error); break;
        case LIBMSI_PROPERTY_TYPE_FILETIME: libmsi_summary_info_get_filetime(summary, property, &error); break;
        default: break;
      }
      g_clear_error(&error);
    }
    if (properties) g_array_unref(properties);
    g_object_unref(summary);
  }
  std::vector<std::string> tables;
  // Only the list of tables decides the result. The later queries are made for the reading itself,
  // and their failures are ignored.
  if (!ReadAll(db, "SELECT `Name` FROM `_Tables`", &tables)) return false;
  ReadAll(db, "SELECT `Table`, `Number`, `Name`, `Type` FROM `_Columns`", nullptr);
  ReadAll(db, "SELECT `Name` FROM `_Streams`", nullptr);
  for (const auto& table : tables) {
    // Table names are quoted with backticks and cannot hold one: a name such as a`b would end the
    // quoting after a.
    if (table.find('`') != std::string::npos) continue;
    ReadAll(db, "SELECT * FROM `" + table + "`", nullptr);
  }
  return true;
}

bool SetUpReaderCopy(int keep) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  // The fork inherits the process's handlers, which would otherwise catch a crash. SIGKILL and
  // SIGSTOP cannot be changed.
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The standard streams are replaced before keep is moved, so keep must not be 0, 1 or 2. The
  // extra descriptor goes with the closing below, or is replaced when it was 3 itself.
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  if (keep >= 0 && ::dup2(keep, 3) != 3) return false;
  const int firstClosed = keep >= 0 ? 4 : 3;
  if (::syscall(SYS_close_range, firstClosed, ~0U, 0) != 0)
    for (int fd = firstClosed; fd < 65536; ++fd) ::close(fd);
  return true;
}

bool WaitReadable(int fd, int limitMs) {
  pollfd p{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    // Rounded up, so that a remaining 0.4 ms waits 1 ms instead of spinning with a timeout of 0.
    // Past the deadline one last look is still taken.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    const int r = ::poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

int WaitReader(pid_t pid, int limitMs) {
  int status = 0;
  // A pidfd becomes readable when its process ends, so one wait with a limit covers it without
  // polling.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  if (pidfd >= 0) {
    ended = WaitReadable(pidfd, limitMs);
    ::close(pidfd);
  } else {
    // No pidfds in this kernel: looked at again and again.
    for (int waitedMs = 0; waitedMs < limitMs;) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return status;
      if (r < 0 && errno != EINTR) return -1;
      // Looks every 1 ms for the first 20 ms, so that short readings return soon, then every 10
      // ms.
      const int stepMs = waitedMs < 20 ? 1 : 10;
      struct timespec pause = {0, stepMs * 1000000L};
      ::nanosleep(&pause, nullptr);
      waitedMs += stepMs;
    }
  }
  // A reader past its limit is killed first, so that the blocking wait below, which reaps it
  // either way, comes to an end.
  if (!ended) ::kill(pid, SIGKILL);
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return ended ? status : -1;
    if (r < 0 && errno != EINTR) return -1;
  }
}

void ServeReadings(int socket, int idleMs) {
  for (;;) {
    if (!WaitReadable(socket, idleMs)) return;
    uint32_t length = 0;
    // The length is checked before the string is made, which bounds the allocation to 65536 bytes.
    // After a bad request the stream's position means nothing, so the service ends.
    if (!ReadExactly(socket, &length, sizeof length) || length == 0 || length > 65536) return;
    std::string path(length, '\0');
    if (!ReadExactly(socket, path.data(), length) || path.find('\0') != std::string::npos) return;
    const pid_t service = ::getpid();
    const pid_t reader = ::fork();
    if (reader == 0) {
      SetUpReaderCopy(-1);
      // A reading that hangs ends with the service, whatever ends it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the service died before prctl took effect, no signal will come; the changed parent
      // shows it.
      if (::getppid() != service) ::_exit(1);
      ::_exit(ReadWholePackage(path.c_str()) ? 0 : 1);
    }
    const int status = reader > 0 ? WaitReader(reader, kReadingLimitMs) : -1;
    // Only a normal exit with code 0 counts as read; a crash ends by a signal and gives '1', as do
    // a failed fork and a timeout.
    const char answer = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? '0' : '1';
    ssize_t sent;
    do sent = ::send(socket, &answer, 1, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent != 1) return;
  }
}

}  // namespace winsim::msi
