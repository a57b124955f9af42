// Mutexes, events and semaphores.
//
// A named object is one file in the machine's root, shared by its processes through open-file-
// description locks, which the kernel drops when a holder dies:
//   byte 0  guard: held while a process creates, opens or changes the object
//   byte 1  references: shared by every process with a handle; nobody holding it means the name is free
//   byte 2  ownership of a mutex; a mutex still marked held in the state when its lock is free
//           was abandoned by a holder that died
// The state itself (type and two numbers) follows at kStateOffset.
#include "winsim/sync.h"

#include "internal/handles.h"
#include "internal/host.h"
#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/strings.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace winsim::detail {

namespace {

constexpr off_t kGuardByte = 0;
constexpr off_t kRefByte = 1;
constexpr off_t kOwnerByte = 2;
constexpr off_t kStateOffset = 16;

enum class Kind : char { Mutex = 'M', Event = 'E', Semaphore = 'S' };

struct State {
  char kind = 0;
  char pad[3] = {0, 0, 0};
  int32_t a = 0;  // mutex: held; event: signaled; semaphore: count
  int32_t b = 0;  // mutex: holder's pid; event: manual reset; semaphore: maximum
};

bool RangeLock(int fd, short type, off_t byte, bool wait) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

DWORD ThisThread() { return static_cast<DWORD>(syscall(SYS_gettid)); }

struct Core {
  Kind kind;
  int fd = -1;  // named objects only
  std::string key;
  std::mutex m;
  State local;  // unnamed objects keep their state here
  DWORD ownerTid = 0;
  int count = 0;
  bool localAbandoned = false;
  bool lastAbandoned = false;

  ~Core() {
    if (fd >= 0) close(fd);
  }
  bool Named() const { return fd >= 0; }
  State Read() const {
    if (!Named()) return local;
    State s;
    if (pread(fd, &s, sizeof s, kStateOffset) != static_cast<ssize_t>(sizeof s)) s = State();
    return s;
  }
  void Write(const State& s) {
    if (!Named()) {
      local = s;
      return;
    }
    ssize_t n = pwrite(fd, &s, sizeof s, kStateOffset);
    (void)n;
  }
  // Changes of the shared state are made under the guard.
  template <class F>
  auto Guarded(F f) {
    if (Named()) RangeLock(fd, F_WRLCK, kGuardByte, true);
    State s = Read();
    auto result = f(s);
    if (Named()) RangeLock(fd, F_UNLCK, kGuardByte, false);
    return result;
  }
};

void ForgetOwnership(const std::shared_ptr<Core>& core);

// Mutexes owned by this thread: a thread that ends owning one abandons it.
struct OwnedMutexes {
  std::vector<std::weak_ptr<Core>> cores;
  ~OwnedMutexes() {
    auto list = std::move(cores);
    for (auto& weak : list)
      if (auto core = weak.lock()) ForgetOwnership(core);
  }
};
thread_local OwnedMutexes t_owned;

void ForgetOwnership(const std::shared_ptr<Core>& core) {
  {
    std::lock_guard<std::mutex> lock(core->m);
    if (core->ownerTid == 0) return;
    core->ownerTid = 0;
    core->count = 0;
    // The state keeps "held", so the next owner learns that this one is gone.
    if (core->Named())
      RangeLock(core->fd, F_UNLCK, kOwnerByte, false);
    else
      core->localAbandoned = true;
  }
  NotifyKernelChange();
}

void NoteOwned(const std::shared_ptr<Core>& core, bool owned) {
  auto& list = t_owned.cores;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->lock() == core) {
      if (!owned) list.erase(it);
      return;
    }
  }
  if (owned) list.push_back(core);
}

class SyncObject : public KernelObject {
 public:
  explicit SyncObject(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  bool IsWaitable() const override { return true; }
  bool ChangesOutsideProcess() const override { return core_->Named(); }
  const std::shared_ptr<Core>& core() const { return core_; }

  bool TryAcquire(bool* abandoned) override {
    Core& c = *core_;
    std::lock_guard<std::mutex> lock(c.m);
    switch (c.kind) {
      case Kind::Mutex: {
        DWORD me = ThisThread();
        if (c.ownerTid == me) {
          ++c.count;
          c.lastAbandoned = false;
          return true;
        }
        if (c.ownerTid != 0) return false;
        bool wasAbandoned;
        if (c.Named()) {
          if (!RangeLock(c.fd, F_WRLCK, kOwnerByte, false)) return false;
          State s = c.Read();
          wasAbandoned = s.a != 0;
          s.a = 1;
          s.b = static_cast<int32_t>(getpid());
          c.Write(s);
        } else {
          wasAbandoned = c.localAbandoned;
          c.localAbandoned = false;
        }
        c.ownerTid = me;
        c.count = 1;
        c.lastAbandoned = wasAbandoned;
        NoteOwned(core_, true);
        if (abandoned) *abandoned = wasAbandoned;
        return true;
      }
      case Kind::Event:
        return c.Guarded([&](State& s) {
          if (!s.a) return false;
          if (!s.b) {
            s.a = 0;
            c.Write(s);
          }
          return true;
        });
      case Kind::Semaphore:
        return c.Guarded([&](State& s) {
          if (s.a <= 0) return false;
          --s.a;
          c.Write(s);
          return true;
        });
    }
    return false;
  }

  void Undo() override {
    Core& c = *core_;
    std::lock_guard<std::mutex> lock(c.m);
    switch (c.kind) {
      case Kind::Mutex:
        if (c.ownerTid != ThisThread()) return;
        if (--c.count > 0) return;
        c.ownerTid = 0;
        if (c.Named()) {
          if (!c.lastAbandoned) {
            State s = c.Read();
            s.a = 0;
            c.Write(s);
          }
          RangeLock(c.fd, F_UNLCK, kOwnerByte, false);
        } else {
          c.localAbandoned = c.lastAbandoned;
        }
        NoteOwned(core_, false);
        return;
      case Kind::Event:
        c.Guarded([&](State& s) {
          s.a = 1;
          c.Write(s);
          return true;
        });
        return;
      case Kind::Semaphore:
        c.Guarded([&](State& s) {
          ++s.a;
          c.Write(s);
          return true;
        });
        return;
    }
  }

 private:
  std::shared_ptr<Core> core_;
};

std::mutex g_namesMutex;
std::map<std::string, std::weak_ptr<Core>>& Names() {
  static auto* names = new std::map<std::string, std::weak_ptr<Core>>;
  return *names;
}

// A file name for an object name: object names are case-sensitive, so is the file name.
std::string Encode(const std::string& utf8) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : utf8) {
    if (std::isalnum(c) || c == '_' || c == '-' || (c == '.' && !out.empty())) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (out.size() > 200) {
    uint32_t h = 2166136261u;
    for (unsigned char c : utf8) h = (h ^ c) * 16777619u;
    char tail[16];
    std::snprintf(tail, sizeof tail, "~%08x", h);
    out = out.substr(0, 150) + tail;
  }
  return out;
}

struct ParsedName {
  std::string ns;
  std::string name;
};

// "Global\x" and "Local\x" are two namespaces; a bare name is Local.
DWORD ParseName(const std::wstring& full, ParsedName* out) {
  if (full.size() >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  std::wstring rest = full;
  out->ns = "Local";
  if (rest.rfind(L"Global\\", 0) == 0) {
    out->ns = "Global";
    rest = rest.substr(7);
  } else if (rest.rfind(L"Local\\", 0) == 0) {
    rest = rest.substr(6);
  }
  if (rest.find(L'\\') != std::wstring::npos) return ERROR_PATH_NOT_FOUND;
  out->name = ToUtf8(rest);
  return ERROR_SUCCESS;
}

std::string ObjectsDir(const std::string& ns) { return MachineRoot() + "/.objects/" + ns; }

void MakeDirs(const std::string& dir) {
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    mkdir(dir.substr(0, pos).c_str(), 0755);
  }
}

HANDLE NewHandle(const std::shared_ptr<Core>& core) { return InsertHandle(std::make_shared<SyncObject>(core)); }

// Finds or makes the object. create false: only an existing one. fresh: the state of a new object.
HANDLE Obtain(Kind kind, LPCWSTR name, bool create, const State& fresh, bool initialOwner) {
  if (!name || !*name) {
    if (!create) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    auto core = std::make_shared<Core>();
    core->kind = kind;
    core->local = fresh;
    if (initialOwner) {
      core->ownerTid = ThisThread();
      core->count = 1;
      NoteOwned(core, true);
    }
    SetLastError(ERROR_SUCCESS);
    return NewHandle(core);
  }
  ParsedName parsed;
  if (DWORD err = ParseName(name, &parsed)) {
    SetLastError(err);
    return nullptr;
  }
  std::string key = parsed.ns + "/" + parsed.name;
  std::lock_guard<std::mutex> lock(g_namesMutex);
  std::string root = MachineRoot();
  auto& names = Names();
  auto it = names.find(root + "|" + key);
  if (it != names.end()) {
    if (auto core = it->second.lock()) {
      if (core->kind != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      SetLastError(create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
      return NewHandle(core);
    }
  }
  std::string dir = ObjectsDir(parsed.ns);
  MakeDirs(dir);
  std::string path = dir + "/" + Encode(parsed.name);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    SetLastError(ErrnoToWin32(errno));
    return nullptr;
  }
  auto core = std::make_shared<Core>();
  core->kind = kind;
  core->fd = fd;
  core->key = key;
  RangeLock(fd, F_WRLCK, kGuardByte, true);
  bool alone = RangeLock(fd, F_WRLCK, kRefByte, false);
  auto fail = [&](DWORD err) -> HANDLE {
    RangeLock(fd, F_UNLCK, kRefByte, false);
    RangeLock(fd, F_UNLCK, kGuardByte, false);
    SetLastError(err);
    return nullptr;  // the core closes the file
  };
  bool existed = !alone;
  if (alone) {
    // Nobody holds the name: whatever the file says is from objects that are gone.
    if (!create) return fail(ERROR_FILE_NOT_FOUND);
    State s = fresh;
    s.kind = static_cast<char>(kind);
    core->Write(s);
  } else if (core->Read().kind != static_cast<char>(kind)) {
    return fail(ERROR_INVALID_HANDLE);
  }
  RangeLock(fd, F_RDLCK, kRefByte, true);
  if (!existed && initialOwner && kind == Kind::Mutex) {
    RangeLock(fd, F_WRLCK, kOwnerByte, false);
    State s = core->Read();
    s.a = 1;
    s.b = static_cast<int32_t>(getpid());
    core->Write(s);
    core->ownerTid = ThisThread();
    core->count = 1;
    NoteOwned(core, true);
  }
  RangeLock(fd, F_UNLCK, kGuardByte, false);
  names[root + "|" + key] = core;
  SetLastError(existed && create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return NewHandle(core);
}

std::shared_ptr<Core> CoreOf(HANDLE handle, Kind kind) {
  auto obj = std::dynamic_pointer_cast<SyncObject>(LookupHandle(handle));
  if (!obj || obj->core()->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return obj->core();
}

BOOL SetEventState(HANDLE handle, bool signaled) {
  auto core = CoreOf(handle, Kind::Event);
  if (!core) return FALSE;
  {
    std::lock_guard<std::mutex> lock(core->m);
    core->Guarded([&](State& s) {
      s.a = signaled ? 1 : 0;
      core->Write(s);
      return true;
    });
  }
  if (signaled) NotifyKernelChange();
  return TRUE;
}

}  // namespace

}  // namespace winsim::detail

using namespace winsim::detail;

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  return Obtain(Kind::Mutex, name, true, State(), initialOwner);
}

HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD) {
  return CreateMutexW(attributes, (flags & CREATE_MUTEX_INITIAL_OWNER) != 0, name);
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) { return Obtain(Kind::Mutex, name, false, State(), false); }

BOOL ReleaseMutex(HANDLE handle) {
  auto core = CoreOf(handle, Kind::Mutex);
  if (!core) return FALSE;
  {
    std::lock_guard<std::mutex> lock(core->m);
    if (core->ownerTid != ThisThread()) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    if (--core->count > 0) return TRUE;
    core->ownerTid = 0;
    if (core->Named()) {
      State s = core->Read();
      s.a = 0;
      core->Write(s);
      RangeLock(core->fd, F_UNLCK, kOwnerByte, false);
    }
  }
  NoteOwned(core, false);
  NotifyKernelChange();
  return TRUE;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  State s;
  s.a = initialState ? 1 : 0;
  s.b = manualReset ? 1 : 0;
  return Obtain(Kind::Event, name, true, s, false);
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD) {
  return CreateEventW(attributes, (flags & CREATE_EVENT_MANUAL_RESET) != 0, (flags & CREATE_EVENT_INITIAL_SET) != 0,
                      name);
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) { return Obtain(Kind::Event, name, false, State(), false); }
BOOL SetEvent(HANDLE handle) { return SetEventState(handle, true); }
BOOL ResetEvent(HANDLE handle) { return SetEventState(handle, false); }

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  State s;
  s.a = initialCount;
  s.b = maximumCount;
  return Obtain(Kind::Semaphore, name, true, s, false);
}

HANDLE OpenSemaphoreW(DWORD, BOOL, LPCWSTR name) { return Obtain(Kind::Semaphore, name, false, State(), false); }

BOOL ReleaseSemaphore(HANDLE handle, LONG releaseCount, LONG* previousCount) {
  auto core = CoreOf(handle, Kind::Semaphore);
  if (!core) return FALSE;
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool ok;
  {
    std::lock_guard<std::mutex> lock(core->m);
    ok = core->Guarded([&](State& s) {
      if (static_cast<int64_t>(s.a) + releaseCount > s.b) return false;
      if (previousCount) *previousCount = s.a;
      s.a += releaseCount;
      core->Write(s);
      return true;
    });
  }
  if (!ok) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  NotifyKernelChange();
  return TRUE;
}
