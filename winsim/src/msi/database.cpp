// Databases and views over real package files, read and written by libmsi.
#include "msi_internal.h"
#include "package_reader.h"

#include "internal/host.h"
#include "winsim/machine.h"
#include "winsim/strings.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <fstream>
#include <dirent.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

extern char** environ;

namespace winsim::msi {

namespace {

struct View : Object {
  std::shared_ptr<Database> db;
  GRef<LibmsiQuery> query;
  std::string kinds;  // first letter of each column's type
  bool changes = false;  // not a SELECT: refused by a read-only database
  enum State { Opened, Executed, Finished } state = Opened;
};

// Every package is an OLE compound file; checking its signature first keeps libmsi away
// from files that are plainly something else.
bool HasCompoundFileSignature(const std::string& hostPath) {
  static const unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::ifstream in(hostPath, std::ios::binary);
  unsigned char head[8] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return false;
  return std::memcmp(head, kSignature, sizeof head) == 0;
}

bool IsRegularFile(const std::string& hostPath) {
  struct stat st;
  return ::stat(hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The descriptors this process has open.
std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

bool SameFile(int fd, dev_t dev, ino_t ino) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// The descriptors of this process that hold the file `file` describes.
std::vector<int> DescriptorsOn(const struct stat& file) {
  std::vector<int> fds;
  for (int fd : OpenDescriptors())
    if (SameFile(fd, file.st_dev, file.st_ino)) fds.push_back(fd);
  return fds;
}

// The descriptors of this process that hold a file before libmsi opens it, each with a duplicate
// that keeps what it names open: another thread may close one of them meanwhile and libmsi get
// its number, which then names another open of the file.
class DescriptorsBefore {
 public:
  explicit DescriptorsBefore(const std::string& hostPath) {
    struct stat file;
    if (::stat(hostPath.c_str(), &file) != 0) return;
    for (int fd : DescriptorsOn(file)) held_[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    for (const auto& entry : held_)
      if (entry.second >= 0) duplicates_.insert(entry.second);
  }
  ~DescriptorsBefore() {
    for (int fd : duplicates_) ::close(fd);
  }
  DescriptorsBefore(const DescriptorsBefore&) = delete;
  DescriptorsBefore& operator=(const DescriptorsBefore&) = delete;

  bool Duplicate(int fd) const { return duplicates_.count(fd) > 0; }
  // Whether fd names what it named before; without an answer from the kernel, a number that was
  // there is taken for what it was.
  bool Held(int fd) const {
    const auto it = held_.find(fd);
    if (it == held_.end()) return false;
    if (it->second < 0) return true;
    const pid_t self = ::getpid();
    return ::syscall(SYS_kcmp, self, self, KCMP_FILE, fd, it->second) <= 0;
  }

 private:
  std::map<int, int> held_;  // descriptor -> its duplicate (-1: none could be made)
  std::set<int> duplicates_;
};

// The descriptors of this process that hold the file at hostPath and are not those of `before`:
// those libmsi keeps for a database.
std::vector<int> NewDescriptorsOf(const DescriptorsBefore& before, const std::string& hostPath, struct stat* file) {
  std::vector<int> fds;
  if (::stat(hostPath.c_str(), file) != 0) return fds;
  for (int fd : DescriptorsOn(*file))
    if (!before.Duplicate(fd) && !before.Held(fd)) fds.push_back(fd);
  return fds;
}

// winsim-msicheck with one argument, its standard error on the null device and no other file of
// this process (one being written would stay busy while it runs); its standard input and output on
// `stdio`, or on the null device with -1. -1 when it could not be started.
pid_t SpawnChecker(const std::string& checker, const std::string& argument, int stdio) {
  std::vector<char*> args = {const_cast<char*>(checker.c_str()), const_cast<char*>(argument.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1}) {
    if (stdio >= 0)
      posix_spawn_file_actions_adddup2(&actions, stdio, fd);
    else
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc;
  {
    detail::ForkMark mark;
    rc = posix_spawn(&pid, checker.c_str(), &actions, nullptr, args.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::string CheckerPath() { return detail::ToolsBinDir() + "/winsim-msicheck"; }

// The reader of a package in a process of its own: a copy of this process (fork without exec:
// the libraries are loaded already) while it has a single thread, so that no lock of another
// thread stays taken in the copy; otherwise winsim-msicheck. -1 when no process could be started.
pid_t StartReader(const std::string& hostPath, bool singleThreaded) {
  if (singleThreaded) {
    pid_t pid;
    {
      detail::ForkMark mark;
      pid = ::fork();
    }
    if (pid == 0) {
      SetUpReaderCopy(-1);
      ::_exit(ReadWholePackage(hostPath.c_str()) ? 0 : 1);
    }
    if (pid > 0) return pid;
  }
  return SpawnChecker(CheckerPath(), hostPath, -1);
}

// The reading service of a process with threads (winsim-msicheck --serve): started for the first
// package, it reads each in a fork of its own, so that the process starts a reader once and not
// once for every package. One package at a time: a thread that finds it busy starts a reader of
// its own. It ends with the process, or by itself after a while without a request, and is then
// started again.
class ReadingService {
 public:
  // Whether the package read cleanly; nullopt when the service could not be asked.
  std::optional<bool> Ask(const std::string& hostPath) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    ForgetInCopy();
    const std::string checker = CheckerPath();
    if (pid_ >= 0 && checker != checker_) End();  // the tools moved: the service comes from there
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (pid_ < 0 && !Start(checker)) return std::nullopt;
      char answer = 0;
      if (Send(hostPath) && Receive(&answer)) return answer == '0';
      End();  // ended by itself meanwhile, or broken: a new one for the second attempt
    }
    return std::nullopt;
  }

  // Starts the service now, for a process with threads that has none from these tools, without
  // waiting for it: a request sent before it is ready waits in its socket.
  void Prepare() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    ForgetInCopy();
    const std::string checker = CheckerPath();
    if (pid_ >= 0 && checker == checker_) return;
    if (pid_ >= 0) End();
    if (!SingleThreaded()) Start(checker);
  }

 private:
  // A copy of the process that started the service: the service and its socket are the
  // original's (the number may name another file of this copy by now), so they are let be.
  void ForgetInCopy() {
    if (pid_ < 0 || owner_ == ::getpid()) return;
    pid_ = -1;
    socket_ = -1;
  }

  bool Start(const std::string& checker) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    const pid_t pid = SpawnChecker(checker, "--serve", ends[1]);
    ::close(ends[1]);
    if (pid < 0) {
      ::close(ends[0]);
      return false;
    }
    pid_ = pid;
    socket_ = ends[0];
    checker_ = checker;
    owner_ = ::getpid();
    return true;
  }

  bool Send(const std::string& hostPath) {
    const uint32_t length = static_cast<uint32_t>(hostPath.size());
    std::string request(reinterpret_cast<const char*>(&length), sizeof length);
    request += hostPath;
    for (size_t done = 0; done < request.size();) {
      const ssize_t n = ::send(socket_, request.data() + done, request.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The service bounds each reading; it gets a little more for its own answer.
  bool Receive(char* answer) {
    if (!WaitReadable(socket_, kReadingLimitMs + 5000)) return false;
    ssize_t n;
    do n = ::recv(socket_, answer, 1, 0);
    while (n < 0 && errno == EINTR);
    return n == 1 && (*answer == '0' || *answer == '1');
  }

  void End() {
    ::close(socket_);
    socket_ = -1;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  std::mutex mutex_;
  pid_t pid_ = -1;
  int socket_ = -1;
  std::string checker_;
  pid_t owner_ = -1;  // the process that started the service
};

ReadingService& Readings() {
  static auto* service = new ReadingService;  // its socket closes with the process
  return *service;
}


// libmsi trusts a package's tables and can crash on damaged ones, where Windows answers with an
// error. So a package is read whole first in a process of its own; only a package that it read
// cleanly is opened here. The answer is kept per version of the file.
using Version = std::tuple<dev_t, ino_t, off_t, time_t, long, time_t, long>;

Version VersionOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

std::mutex g_knownMutex;
std::map<Version, bool>& Known() {
  static auto* known = new std::map<Version, bool>;
  return *known;
}

bool ReadsCleanly(const std::string& hostPath) {
  struct stat st;
  if (::stat(hostPath.c_str(), &st) != 0) return false;
  const Version version = VersionOf(st);
  static std::condition_variable finished;
  static auto* running = new std::set<Version>;
  {
    // A version that another thread is having read is waited for, not read a second time.
    std::unique_lock<std::mutex> lock(g_knownMutex);
    finished.wait(lock, [&] { return running->count(version) == 0; });
    auto it = Known().find(version);
    if (it != Known().end()) return it->second;
    running->insert(version);
  }
  struct Done {
    const Version& version;
    ~Done() {
      std::lock_guard<std::mutex> lock(g_knownMutex);
      running->erase(version);
      finished.notify_all();
    }
  } done{version};
  const bool singleThreaded = SingleThreaded();
  std::optional<bool> clean;
  if (!singleThreaded) clean = Readings().Ask(hostPath);
  if (!clean) {
    const pid_t pid = StartReader(hostPath, singleThreaded);
    if (pid < 0) return false;
    // A package that keeps the reader busy this long is no package to install.
    const int status = WaitReader(pid, kReadingLimitMs);
    clean = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  NoteReading(st, *clean);
  return *clean;
}

// Modes are small numbers passed where a persist path could stand.
bool IsMode(const void* persist) { return reinterpret_cast<uintptr_t>(persist) <= 0xFFFF; }

std::string ColumnKinds(LibmsiQuery* query) {
  GError* error = nullptr;
  std::string kinds;
  LibmsiRecord* types = libmsi_query_get_column_info(query, LIBMSI_COL_INFO_TYPES, &error);
  if (types) {
    for (guint i = 1; i <= libmsi_record_get_field_count(types); ++i) {
      gchar* t = libmsi_record_get_string(types, i);
      kinds += t && *t ? t[0] : '?';
      g_free(t);
    }
    g_object_unref(types);
  }
  g_clear_error(&error);
  return kinds;
}

bool IsSelect(const std::wstring& sql) {
  size_t i = sql.find_first_not_of(L" \t\r\n");
  if (i == std::wstring::npos) return false;
  return winsim::EqualsNoCase(sql.substr(i, 6), L"SELECT");
}

bool TableExists(LibmsiDatabase* db, const std::string& table) {
  GError* error = nullptr;
  GRef<LibmsiQuery> q(libmsi_query_new(db, "SELECT `Name` FROM `_Tables` WHERE `Name` = ?", &error));
  g_clear_error(&error);
  if (!q) return false;
  GRef<LibmsiRecord> param(libmsi_record_new(1));
  libmsi_record_set_string(param.get(), 1, table.c_str());
  bool found = false;
  if (libmsi_query_execute(q.get(), param.get(), &error)) {
    GRef<LibmsiRecord> row(libmsi_query_fetch(q.get(), &error));
    found = static_cast<bool>(row);
  }
  g_clear_error(&error);
  libmsi_query_close(q.get(), nullptr);
  return found;
}

UINT NewRecordOut(std::shared_ptr<Record> record, MSIHANDLE* out) {
  *out = NewRecordHandle(std::move(record));
  return ERROR_SUCCESS;
}

}  // namespace

Database::~Database() {
  if (db && commitOnClose && !readOnly) CommitDatabase(*this);
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  db.reset();
  for (int fd : strayDescriptors)
    if (SameFile(fd, strayDev, strayIno)) ::close(fd);
}

UINT CommitDatabase(Database& database) {
  if (database.readOnly) return ERROR_SUCCESS;
  GError* error = nullptr;
  if (!libmsi_database_commit(database.db.get(), &error)) return TakeStatus(&error, ERROR_FUNCTION_FAILED);
  g_clear_error(&error);
  if (!database.commitTemp.empty() && std::rename(database.commitTemp.c_str(), database.hostPath.c_str()) != 0)
    return ERROR_FUNCTION_FAILED;
  return ERROR_SUCCESS;
}

UINT OpenDatabase(const std::wstring& windowsPath, LPCWSTR persist, std::shared_ptr<Database>* out) {
  const uintptr_t mode = IsMode(persist) ? reinterpret_cast<uintptr_t>(persist) : 0;
  const bool creating = IsMode(persist) && (mode == 3 || mode == 4);
  const UINT failure = creating ? ERROR_CREATE_FAILED : ERROR_OPEN_FAILED;
  if (IsMode(persist) && mode > 4) return ERROR_INVALID_PARAMETER;
  auto host = HostPath(windowsPath);
  if (!host) return failure;

  auto database = std::make_shared<Database>();
  database->hostPath = *host;
  std::string persistHost;
  guint flags = LIBMSI_DB_FLAGS_READONLY;
  if (!IsMode(persist)) {
    auto target = HostPath(persist);
    if (!target) return ERROR_INVALID_PARAMETER;
    persistHost = *target;
    flags = LIBMSI_DB_FLAGS_TRANSACT;
  } else if (mode == 1 || mode == 2) {
    persistHost = *host + ".~commit";
    database->commitTemp = persistHost;
    flags = LIBMSI_DB_FLAGS_TRANSACT;
  } else if (creating) {
    persistHost = *host;
    flags = LIBMSI_DB_FLAGS_CREATE;
  }
  database->readOnly = flags == LIBMSI_DB_FLAGS_READONLY;
  database->commitOnClose = mode == 2 || mode == 4;
  if (!creating && (!IsRegularFile(*host) || !HasCompoundFileSignature(*host) || !ReadsCleanly(*host)))
    return failure;

  GError* error = nullptr;
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  const DescriptorsBefore before(*host);
  // libmsi can fail without setting the error; the pointer is what counts.
  LibmsiDatabase* db = libmsi_database_new(host->c_str(), flags, persistHost.empty() ? nullptr : persistHost.c_str(),
                                           &error);
  struct stat file {};
  if (!db) {
    for (int fd : NewDescriptorsOf(before, *host, &file)) ::close(fd);
    TakeStatus(&error, failure);
    return failure;
  }
  g_clear_error(&error);
  database->db.reset(db);
  database->strayDescriptors = NewDescriptorsOf(before, *host, &file);
  database->strayDev = file.st_dev;
  database->strayIno = file.st_ino;
  *out = std::move(database);
  return ERROR_SUCCESS;
}

UINT OpenPackage(const std::wstring& windowsPath, std::shared_ptr<Database>* out) {
  auto host = HostPath(windowsPath);
  struct stat st;
  if (!host || ::stat(host->c_str(), &st) != 0) return OpenDatabase(windowsPath, MSIDBOPEN_READONLY, out);
  const Version version = VersionOf(st);
  static std::mutex mutex;
  static auto& open = *new std::map<std::string, std::pair<Version, std::weak_ptr<Database>>>;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = open.find(*host);
    if (it != open.end() && it->second.first == version) {
      if (auto database = it->second.second.lock()) {
        *out = std::move(database);
        return ERROR_SUCCESS;
      }
    }
  }
  const UINT status = OpenDatabase(windowsPath, MSIDBOPEN_READONLY, out);
  if (status == ERROR_SUCCESS) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = open.begin(); it != open.end();) it = it->second.second.expired() ? open.erase(it) : std::next(it);
    open[*host] = {version, *out};
  }
  return status;
}

void PrepareReadings() { Readings().Prepare(); }

bool SingleThreaded() {
  const auto fields = detail::ProcStatFields(static_cast<int>(::getpid()));
  return fields.size() > 17 && fields[17] == "1";
}

bool IsPackageFile(const std::string& hostPath) { return IsRegularFile(hostPath) && HasCompoundFileSignature(hostPath); }

bool ReadingKnown(const struct stat& version) {
  std::lock_guard<std::mutex> lock(g_knownMutex);
  return Known().count(VersionOf(version)) > 0;
}

void NoteReading(const struct stat& version, bool clean) {
  std::lock_guard<std::mutex> lock(g_knownMutex);
  Known()[VersionOf(version)] = clean;
}

UINT WriteStrippedPackage(const std::wstring& package, const std::wstring& target) {
  auto targetHost = HostPath(target);
  if (!targetHost) return ERROR_INVALID_PARAMETER;
  UINT status = ERROR_SUCCESS;
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  {
    std::shared_ptr<Database> database;
    if ((status = OpenDatabase(package, target.c_str(), &database))) return status;
    if (!DropEmbeddedCabinets(database->db.get())) status = ERROR_FUNCTION_FAILED;
    if (status == ERROR_SUCCESS) status = CommitDatabase(*database);
  }
  // libmsi keeps the written file open after the database is gone; a cached package that stayed
  // open could not be removed with its product. Nothing else has that new file open.
  struct stat written;
  if (::stat(targetHost->c_str(), &written) == 0)
    for (int fd : DescriptorsOn(written)) ::close(fd);
  return status;
}

}  // namespace winsim::msi

using namespace winsim::msi;

UINT WINAPI MsiOpenDatabaseW(LPCWSTR databasePath, LPCWSTR persist, MSIHANDLE* database) {
  if (!databasePath || !database) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Database> db;
  UINT status = OpenDatabase(databasePath, persist, &db);
  if (status != ERROR_SUCCESS) return status;
  *database = InsertHandle(std::move(db));
  return ERROR_SUCCESS;
}

UINT WINAPI MsiOpenDatabaseA(LPCSTR databasePath, LPCSTR persist, MSIHANDLE* database) {
  if (!databasePath) return ERROR_INVALID_PARAMETER;
  std::wstring path = FromAnsi(databasePath);
  if (IsMode(persist)) return MsiOpenDatabaseW(path.c_str(), reinterpret_cast<LPCWSTR>(persist), database);
  std::wstring target = FromAnsi(persist);
  return MsiOpenDatabaseW(path.c_str(), target.c_str(), database);
}

UINT WINAPI MsiDatabaseCommit(MSIHANDLE handle) {
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto db = LookupHandleAs<Database>(handle);
  if (!db) return ERROR_INVALID_HANDLE;
  return CommitDatabase(*db);
}

UINT WINAPI MsiDatabaseGetPrimaryKeysW(MSIHANDLE handle, LPCWSTR tableName, MSIHANDLE* record) {
  if (!tableName || !record) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto db = LookupHandleAs<Database>(handle);
  if (!db) return ERROR_INVALID_HANDLE;
  // libmsi answers an unknown table with a pointer that is no record: ask _Tables first.
  const std::string table = winsim::ToUtf8(tableName);
  if (!TableExists(db->db.get(), table)) return ERROR_INVALID_TABLE;
  GError* error = nullptr;
  LibmsiRecord* keys = libmsi_database_get_primary_keys(db->db.get(), table.c_str(), &error);
  if (!keys) return TakeStatus(&error, ERROR_INVALID_TABLE);
  g_clear_error(&error);
  auto result = FromLibmsi(keys, "");
  g_object_unref(keys);
  result->fields[0].kind = Field::Text;
  result->fields[0].text = tableName;
  return NewRecordOut(std::move(result), record);
}

UINT WINAPI MsiDatabaseOpenViewW(MSIHANDLE handle, LPCWSTR query, MSIHANDLE* view) {
  if (!query || !view) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto db = LookupHandleAs<Database>(handle);
  if (!db) return ERROR_INVALID_HANDLE;
  GError* error = nullptr;
  LibmsiQuery* q = libmsi_query_new(db->db.get(), winsim::ToUtf8(query).c_str(), &error);
  if (!q) return TakeStatus(&error, ERROR_BAD_QUERY_SYNTAX);
  g_clear_error(&error);
  auto v = std::make_shared<View>();
  v->db = db;
  v->query.reset(q);
  v->kinds = ColumnKinds(q);
  v->changes = !IsSelect(query);
  *view = InsertHandle(std::move(v));
  return ERROR_SUCCESS;
}

UINT WINAPI MsiDatabaseOpenViewA(MSIHANDLE database, LPCSTR query, MSIHANDLE* view) {
  if (!query) return ERROR_INVALID_PARAMETER;
  return MsiDatabaseOpenViewW(database, FromAnsi(query).c_str(), view);
}

UINT WINAPI MsiViewExecute(MSIHANDLE handle, MSIHANDLE params) {
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto v = LookupHandleAs<View>(handle);
  if (!v) return ERROR_INVALID_HANDLE;
  GRef<LibmsiRecord> bound;
  if (params) {
    auto record = LookupHandleAs<Record>(params);
    if (!record) return ERROR_INVALID_HANDLE;
    bound = ToLibmsi(*record);
  }
  if (v->changes && v->db->readOnly) return ERROR_FUNCTION_FAILED;
  // As on Windows, a view is closed before it runs again, unless it was read to the end.
  if (v->state == View::Executed) return ERROR_FUNCTION_FAILED;
  GError* error = nullptr;
  if (v->state == View::Finished) {
    libmsi_query_close(v->query.get(), &error);
    g_clear_error(&error);
    v->state = View::Opened;
  }
  if (!libmsi_query_execute(v->query.get(), bound.get(), &error)) return TakeStatus(&error, ERROR_FUNCTION_FAILED);
  g_clear_error(&error);
  v->state = View::Executed;
  return ERROR_SUCCESS;
}

UINT WINAPI MsiViewFetch(MSIHANDLE handle, MSIHANDLE* record) {
  if (!record) return ERROR_INVALID_PARAMETER;
  *record = 0;
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto v = LookupHandleAs<View>(handle);
  if (!v) return ERROR_INVALID_HANDLE;
  if (v->state == View::Opened) return ERROR_FUNCTION_FAILED;
  if (v->state == View::Finished) return ERROR_NO_MORE_ITEMS;
  GError* error = nullptr;
  LibmsiRecord* row = libmsi_query_fetch(v->query.get(), &error);
  // libmsi ends a result set with NULL and an error of its own; both mean the end.
  g_clear_error(&error);
  if (!row) {
    v->state = View::Finished;
    return ERROR_NO_MORE_ITEMS;
  }
  auto result = FromLibmsi(row, v->kinds);
  g_object_unref(row);
  return NewRecordOut(std::move(result), record);
}

UINT WINAPI MsiViewClose(MSIHANDLE handle) {
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto v = LookupHandleAs<View>(handle);
  if (!v) return ERROR_INVALID_HANDLE;
  if (v->state != View::Opened) {
    GError* error = nullptr;
    libmsi_query_close(v->query.get(), &error);
    g_clear_error(&error);
    v->state = View::Opened;
  }
  return ERROR_SUCCESS;
}

UINT WINAPI MsiViewGetColumnInfo(MSIHANDLE handle, MSICOLINFO info, MSIHANDLE* record) {
  if (!record || (info != MSICOLINFO_NAMES && info != MSICOLINFO_TYPES)) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto v = LookupHandleAs<View>(handle);
  if (!v) return ERROR_INVALID_HANDLE;
  GError* error = nullptr;
  LibmsiRecord* columns = libmsi_query_get_column_info(
      v->query.get(), info == MSICOLINFO_NAMES ? LIBMSI_COL_INFO_NAMES : LIBMSI_COL_INFO_TYPES, &error);
  if (!columns) return TakeStatus(&error, ERROR_FUNCTION_FAILED);
  g_clear_error(&error);
  auto result = FromLibmsi(columns, "");
  g_object_unref(columns);
  return NewRecordOut(std::move(result), record);
}
