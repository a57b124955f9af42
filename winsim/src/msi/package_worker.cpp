// The package worker: a fork of the installing process (no exec: its libraries are loaded
// already), talking over a socket pair in frames of a 32-bit length and a payload of plain
// fields, wide strings as their wchar_t units.
#include "package_worker.h"

#include "msi_internal.h"
#include "package_reader.h"

#include "internal/host.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace winsim::msi {

namespace {

// ---- fields of a frame ----

struct Writer {
  // Values go out in this machine's own byte order and sizes, which suffices because both ends are
  // forks of one program.
  std::string out;
  void U32(uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void U64(uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void I32(int v) { U32(static_cast<uint32_t>(v)); }
  void Bytes(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    out += s;
  }
  void Wide(const std::wstring& s) {
    // The count is in wchar_t units, not bytes: with the 4 bytes of Linux, L"ab" is a count of 2
    // and 8 bytes of text, 12 bytes in all.
    U32(static_cast<uint32_t>(s.size()));
    out.append(reinterpret_cast<const char*>(s.data()), s.size() * sizeof(wchar_t));
  }
};

struct Reader {
  // Only a reference, so the frame's string has to outlive the reader and stay unchanged.
  const std::string& in;
  size_t at = 0;
  // Once a field does not fit, this stays false and every later read gives 0 or an empty string.
  // Callers can therefore read a whole run of fields and check once at the end.
  bool ok = true;
  bool Take(void* to, size_t n) {
    // at never passes the size, so the subtraction cannot wrap, whereas at + n might.
    if (!ok || in.size() - at < n) return ok = false;
    std::memcpy(to, in.data() + at, n);
    at += n;
    return true;
  }
  uint32_t U32() {
    uint32_t v = 0;
    Take(&v, sizeof v);
    return v;
  }
  uint64_t U64() {
    uint64_t v = 0;
    Take(&v, sizeof v);
    return v;
  }
  int I32() { return static_cast<int>(U32()); }
  std::string Bytes() {
    const uint32_t n = U32();
    if (!ok || in.size() - at < n) {
      ok = false;
      return {};
    }
    std::string s = in.substr(at, n);
    at += n;
    return s;
  }
  std::wstring Wide() {
    const uint32_t n = U32();
    // What is left is divided instead of n being multiplied, so a huge count cannot overflow, and
    // it is refused before the string is allocated. With 10 bytes left and 4-byte units, 2 units
    // fit and a count of 3 fails.
    if (!ok || (in.size() - at) / sizeof(wchar_t) < n) {
      ok = false;
      return {};
    }
    std::wstring s(n, L'\0');
    Take(s.data(), n * sizeof(wchar_t));
    return s;
  }
};

// Writes the fields in exactly the order GetPackage reads them; nothing in the frame names a
// field, so a change to one function needs the same change in the other. The package's path is not
// sent, since ReadPackageTables does not set it.
void PutPackage(Writer& w, const Package& p) {
  w.Wide(p.platform);
  w.Wide(p.packageCode);
  w.U32(p.is64Bit);
  w.U32(static_cast<uint32_t>(p.properties.size()));
  for (auto& [k, v] : p.properties) w.Wide(k), w.Wide(v);
  w.U32(static_cast<uint32_t>(p.features.size()));
  for (auto& f : p.features) w.Wide(f.name), w.Wide(f.parent), w.Wide(f.title), w.I32(f.level), w.I32(f.display), w.I32(f.attributes);
  w.U32(static_cast<uint32_t>(p.featureComponents.size()));
  for (auto& [f, c] : p.featureComponents) w.Wide(f), w.Wide(c);
  w.U32(static_cast<uint32_t>(p.components.size()));
  for (auto& c : p.components) w.Wide(c.name), w.Wide(c.id), w.Wide(c.directory), w.Wide(c.keyPath), w.I32(c.attributes);
  w.U32(static_cast<uint32_t>(p.directories.size()));
  for (auto& d : p.directories) w.Wide(d.name), w.Wide(d.parent), w.Wide(d.defaultDir);
  w.U32(static_cast<uint32_t>(p.files.size()));
  for (auto& f : p.files) w.Wide(f.key), w.Wide(f.component), w.Wide(f.fileName), w.U64(f.size), w.I32(f.sequence);
  w.U32(static_cast<uint32_t>(p.registry.size()));
  for (auto& r : p.registry) w.Wide(r.key), w.I32(r.root), w.Wide(r.path), w.Wide(r.name), w.Wide(r.value), w.Wide(r.component);
  w.U32(static_cast<uint32_t>(p.upgrades.size()));
  for (auto& u : p.upgrades)
    w.Wide(u.upgradeCode), w.Wide(u.versionMin), w.Wide(u.versionMax), w.Wide(u.language), w.Wide(u.actionProperty),
        w.I32(u.attributes);
  w.U32(static_cast<uint32_t>(p.media.size()));
  for (auto& m : p.media) w.I32(m.diskId), w.I32(m.lastSequence), w.Wide(m.cabinet);
  w.U32(static_cast<uint32_t>(p.launchConditions.size()));
  for (auto& [c, d] : p.launchConditions) w.Wide(c), w.Wide(d);
}

// Counts are bounded by what is left of the frame, so that no count makes a huge allocation.
template <class F>
void Each(Reader& r, F f) {
  const uint32_t n = r.U32();
  // Each call of f reads one element through the same reader. The loop also ends at the first
  // field that does not fit, so a count of four billion over a short frame costs only the elements
  // that are there.
  for (uint32_t i = 0; i < n && r.ok && r.at < r.in.size(); ++i) f();
}

bool GetPackage(Reader& r, Package* p) {
  p->platform = r.Wide();
  p->packageCode = r.Wide();
  p->is64Bit = r.U32() != 0;
  Each(r, [&] {
    // The key is read in a statement of its own: in an assignment the right side is evaluated
    // first, and key and value would change places.
    std::wstring k = r.Wide();
    p->properties[k] = r.Wide();
  });
  Each(r, [&] {
    PackageFeature f;
    f.name = r.Wide(), f.parent = r.Wide(), f.title = r.Wide();
    f.level = r.I32(), f.display = r.I32(), f.attributes = r.I32();
    p->features.push_back(std::move(f));
  });
  Each(r, [&] {
    // Read ahead of the call for the same reason: the order in which a call's arguments are
    // evaluated is not fixed.
    std::wstring f = r.Wide();
    p->featureComponents.emplace_back(f, r.Wide());
  });
  Each(r, [&] {
    PackageComponent c;
    c.name = r.Wide(), c.id = r.Wide(), c.directory = r.Wide(), c.keyPath = r.Wide();
    c.attributes = r.I32();
    p->components.push_back(std::move(c));
  });
  Each(r, [&] {
    PackageDirectory d;
    d.name = r.Wide(), d.parent = r.Wide(), d.defaultDir = r.Wide();
    p->directories.push_back(std::move(d));
  });
  Each(r, [&] {
    PackageFile f;
    f.key = r.Wide(), f.component = r.Wide(), f.fileName = r.Wide();
    f.size = r.U64(), f.sequence = r.I32();
    p->files.push_back(std::move(f));
  });
  Each(r, [&] {
    PackageRegistryValue v;
    v.key = r.Wide(), v.root = r.I32(), v.path = r.Wide(), v.name = r.Wide(), v.value = r.Wide(), v.component = r.Wide();
    p->registry.push_back(std::move(v));
  });
  Each(r, [&] {
    PackageUpgrade u;
    u.upgradeCode = r.Wide(), u.versionMin = r.Wide(), u.versionMax = r.Wide(), u.language = r.Wide();
    u.actionProperty = r.Wide(), u.attributes = r.I32();
    p->upgrades.push_back(std::move(u));
  });
  Each(r, [&] {
    PackageMedia m;
    m.diskId = r.I32(), m.lastSequence = r.I32(), m.cabinet = r.Wide();
    p->media.push_back(std::move(m));
  });
  Each(r, [&] {
    std::wstring c = r.Wide();
    p->launchConditions.emplace_back(c, r.Wide());
  });
  // The one check for all the fields above. On false, *p may be partly filled, which is why
  // ReadTables passes a local package.
  return r.ok;
}

// ---- frames on the socket ----

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error return, where a SIGPIPE could end the
    // installing process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendFrame(int fd, const std::string& payload) {
  const uint32_t size = static_cast<uint32_t>(payload.size());
  return SendAll(fd, reinterpret_cast<const char*>(&size), sizeof size) && SendAll(fd, payload.data(), payload.size());
}

// Reads a whole frame; false at the end of the stream, on an error or past the deadline
// (timeoutMs < 0: none).
bool ReceiveFrame(int fd, std::string* buffer, std::string* payload, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    // The buffer is looked at before the socket, because one recv may bring the end of one frame
    // and the start of the next. With a payload of 12 bytes and 20 bytes buffered, 16 are used and
    // 4 stay for the next call, so each connection needs one buffer kept between calls.
    if (buffer->size() >= sizeof(uint32_t)) {
      uint32_t size = 0;
      std::memcpy(&size, buffer->data(), sizeof size);
      if (buffer->size() - sizeof size >= size) {
        *payload = buffer->substr(sizeof size, size);
        buffer->erase(0, sizeof size + size);
        return true;
      }
    }
    // Without a limit the poll is skipped and recv itself blocks. With one, the fixed deadline
    // covers the whole frame, so a peer that sends it in small pieces gains no time.
    if (timeoutMs >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer->append(chunk, static_cast<size_t>(n));
  }
}

// ---- the worker's side ----

[[noreturn]] void Serve(int fd, const std::string& packageHost, const std::string& copyHost) {
  GError* error = nullptr;
  // Open for changes, so that the copy for the cache needs no second open; nothing is written
  // unless the copy is asked for.
  LibmsiDatabase* db = libmsi_database_new(packageHost.c_str(), LIBMSI_DB_FLAGS_TRANSACT, copyHost.c_str(), &error);
  g_clear_error(&error);
  const bool clean = db && ReadWholePackage(db);
  Writer first;
  // This frame answers no request: it goes out as soon as the reading ends, and Clean takes it
  // with an empty request. A crash during the reading sends nothing, and the session sees the
  // stream end instead.
  first.U32(clean);
  if (!SendFrame(fd, first.out) || !clean) ::_exit(clean ? 0 : 1);
  std::string buffer, request;
  // Waits without a limit; the session closing its end, or dying, ends the loop.
  while (ReceiveFrame(fd, &buffer, &request, -1)) {
    Reader in{request};
    Writer out;
    // The first value of a request names its kind, and each branch reads its arguments in the
    // order the matching PackageWorker method writes them.
    switch (in.U32()) {
      case 'T': {
        Package package;
        const UINT status = ReadPackageTables(db, &package);
        // The status comes first and the tables follow only on success, so ReadTables must look at
        // it before it reads on.
        out.U32(status);
        if (status == ERROR_SUCCESS) PutPackage(out, package);
        break;
      }
      case 'C': out.U32(HasEmbeddedCabinetsIn(db)); break;
      case 'X': {
        const std::string dir = in.Bytes();
        std::set<std::wstring> keys;
        Each(in, [&] { keys.insert(in.Wide()); });
        std::map<std::wstring, std::string> staged;
        std::wstring cabinet;
        // Status, cabinet name and staged files are all sent even after a failure, so that the
        // session learns which cabinet was at fault.
        const UINT status = ExtractEmbeddedFiles(db, dir, keys, &staged, &cabinet);
        out.U32(status);
        out.Wide(cabinet);
        out.U32(static_cast<uint32_t>(staged.size()));
        for (auto& [key, name] : staged) out.Wide(key), out.Bytes(name);
        break;
      }
      case 'W': {
        // The order matters: the streams are dropped, the change is committed, the database is
        // closed, and only then is the file looked for under its final name.
        const bool written = DropEmbeddedCabinets(db) && libmsi_database_commit(db, &error);
        g_clear_error(&error);
        g_object_unref(db);  // the written file gets its name as the database closes
        db = nullptr;
        struct stat st;
        out.U32(written && ::stat(copyHost.c_str(), &st) == 0 && S_ISREG(st.st_mode));
        SendFrame(fd, out.out);
        ::_exit(0);  // nothing to read from a database that is closed
      }
      // An unknown request gets no reply; the session sees the end of the stream and ends the
      // worker.
      default: ::_exit(2);
    }
    if (!SendFrame(fd, out.out)) break;
  }
  ::_exit(0);
}

}  // namespace

std::unique_ptr<PackageWorker> PackageWorker::Start(const std::string& packageHost, const std::string& copyHost) {
  struct stat st;
  // All of this is settled before anything is created, so nullptr here leaves no process or
  // descriptor behind. Only regular files pass, so opening the package cannot block on a pipe.
  if (::stat(packageHost.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !IsPackageFile(packageHost) ||
      ReadingKnown(st) || !SingleThreaded())
    return nullptr;
  int pair[2];
  // Close-on-exec keeps the ends out of programs the session starts later; one of them holding an
  // end would hide the closing from the other side.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  const pid_t parent = ::getpid();
  pid_t pid;
  {
    winsim::detail::ForkMark mark;
    pid = ::fork();
  }
  if (pid == 0) {
    // It holds no other file of the session's, only its end of the socket.
    if (!SetUpReaderCopy(pair[1])) ::_exit(1);
    // The worker ends with the session, whatever ends it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Catches a session that died before prctl took effect. The worker's end of the socket is
    // descriptor 3 from here on, where SetUpReaderCopy put it.
    if (::getppid() != parent) ::_exit(1);
    Serve(3, packageHost, copyHost);
  }
  ::close(pair[1]);
  // The worker's end had to be closed in this process first: while it stayed open here, a dead
  // worker would never show as the end of the stream.
  if (pid < 0) {
    ::close(pair[0]);
    return nullptr;
  }
  std::unique_ptr<PackageWorker> worker(new PackageWorker);
  worker->pid_ = pid;
  worker->socket_ = pair[0];
  worker->version_ = st;
  return worker;
}

// What it leaves of a copy never written lies in the session's staging folder.
PackageWorker::~PackageWorker() { End(); }

// May be called again at any time, since both members are reset to -1. The kill comes before the
// wait, which would otherwise last as long as a hanging worker, and the wait leaves no zombie.
void PackageWorker::End() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool PackageWorker::Ask(const std::string& request, std::string* reply, int timeoutMs) {
  if (socket_ < 0) return false;
  // An empty request sends nothing and only receives. After any failure the worker is ended,
  // because a reply that came late would be taken for the answer to the next request; every later
  // call then fails at once.
  if ((request.empty() || SendFrame(socket_, request)) && ReceiveFrame(socket_, &buffer_, reply, timeoutMs))
    return true;
  End();  // gone, or past its time
  return false;
}

bool PackageWorker::Clean() {
  // The first frame can be received only once, so its answer is kept. A timeout or a crash counts
  // as not clean and is noted under the file's state from before the fork, just as a completed
  // reading is.
  if (clean_ < 0) {
    std::string reply;
    // A package that keeps the reader busy this long is no package to install.
    bool read = Ask(std::string(), &reply, 30000);
    Reader in{reply};
    clean_ = read && in.U32() != 0 && in.ok;
    NoteReading(version_, clean_ == 1);
  }
  return clean_ == 1;
}

UINT PackageWorker::ReadTables(Package* package) {
  Writer request;
  request.U32('T');
  std::string reply;
  // Clean must come first here and in the other requests: it takes the reading's own frame off the
  // stream, which would otherwise be read as this request's reply.
  if (!Clean() || !Ask(request.out, &reply)) return ERROR_INSTALL_PACKAGE_INVALID;
  Reader in{reply};
  const UINT status = in.U32();
  if (!in.ok) return ERROR_INSTALL_PACKAGE_INVALID;
  if (status != ERROR_SUCCESS) return status;
  Package p;
  if (!GetPackage(in, &p)) return ERROR_INSTALL_PACKAGE_INVALID;
  *package = std::move(p);
  return ERROR_SUCCESS;
}

bool PackageWorker::HasEmbeddedCabinets() {
  Writer request;
  request.U32('C');
  std::string reply;
  if (!Clean() || !Ask(request.out, &reply)) return false;
  Reader in{reply};
  // An empty or short reply gives 0 with ok false, so a worker that is gone means false.
  return in.U32() != 0 && in.ok;
}

UINT PackageWorker::Extract(const std::string& dir, const std::set<std::wstring>& keys,
                            std::map<std::wstring, std::string>* staged, std::wstring* cabinet,
                            const std::wstring& fallbackCabinet) {
  Writer request;
  request.U32('X');
  request.Bytes(dir);
  request.U32(static_cast<uint32_t>(keys.size()));
  for (auto& key : keys) request.Wide(key);
  std::string reply;
  *cabinet = fallbackCabinet;
  // A worker that died on the cabinet's bytes reports the cabinet as damaged.
  if (!Clean() || !Ask(request.out, &reply)) return ERROR_INSTALL_PACKAGE_INVALID;
  Reader in{reply};
  const UINT status = in.U32();
  *cabinet = in.Wide();
  // Files staged before a failure are reported too, so *staged may have entries even when the
  // status is not success.
  Each(in, [&] {
    std::wstring key = in.Wide();
    (*staged)[key] = in.Bytes();
  });
  return in.ok ? status : ERROR_INSTALL_PACKAGE_INVALID;
}

void PackageWorker::StartCopy() {
  // A repeated call sends nothing, so WriteCopy can call this whether or not the copy was started
  // earlier.
  if (copyAsked_ || !Clean() || socket_ < 0) return;
  Writer request;
  request.U32('W');
  copyAsked_ = true;
  if (!SendFrame(socket_, request.out)) copyAsked_ = false;
}

bool PackageWorker::WriteCopy() {
  StartCopy();
  std::string reply;
  // The request is already on its way, so only its reply is awaited, without a time limit. Had
  // anything else been asked after StartCopy, the two replies would be confused.
  if (!copyAsked_ || !Ask(std::string(), &reply)) return false;
  Reader in{reply};
  return in.U32() != 0 && in.ok;
}

}  // namespace winsim::msi
