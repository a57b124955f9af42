// dbghelp's MiniDumpWriteDump in the documented minidump format. It runs inside a fault, so it
// takes no heap and no lock: fixed tables, the memory maps read with read(2), pwrite(2) at
// computed offsets.
#include "winsim/crash.h"

#include "crash_internal.h"
#include "internal/files.h"

#include "winsim/errors.h"
#include "winsim/process.h"
#include "winsim/sysinfo.h"
#include "winsim/winerror.h"

#include "winsim/machine.h"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

#pragma pack(push, 4)
struct LocationDescriptor {
  uint32_t DataSize;
  uint32_t Rva;
};
struct MemoryDescriptor {
  uint64_t StartOfMemoryRange;
  LocationDescriptor Memory;
};
struct Header {
  uint32_t Signature;
  uint32_t Version;
  uint32_t NumberOfStreams;
  uint32_t StreamDirectoryRva;
  uint32_t CheckSum;
  uint32_t TimeDateStamp;
  uint64_t Flags;
};
struct Directory {
  uint32_t StreamType;
  LocationDescriptor Location;
};
struct Thread {
  uint32_t ThreadId;
  uint32_t SuspendCount;
  uint32_t PriorityClass;
  uint32_t Priority;
  uint64_t Teb;
  MemoryDescriptor Stack;
  LocationDescriptor ThreadContext;
};
struct FixedFileInfo {
  uint32_t words[13];
};
struct Module {
  uint64_t BaseOfImage;
  uint32_t SizeOfImage;
  uint32_t CheckSum;
  uint32_t TimeDateStamp;
  uint32_t ModuleNameRva;
  FixedFileInfo VersionInfo;
  LocationDescriptor CvRecord;
  LocationDescriptor MiscRecord;
  uint64_t Reserved0;
  uint64_t Reserved1;
};
struct Exception {
  uint32_t ExceptionCode;
  uint32_t ExceptionFlags;
  uint64_t ExceptionRecord;
  uint64_t ExceptionAddress;
  uint32_t NumberParameters;
  uint32_t unusedAlignment;
  uint64_t ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
struct ExceptionStream {
  uint32_t ThreadId;
  uint32_t alignment;
  Exception ExceptionRecord;
  LocationDescriptor ThreadContext;
};
struct SystemInfo {
  uint16_t ProcessorArchitecture;
  uint16_t ProcessorLevel;
  uint16_t ProcessorRevision;
  uint8_t NumberOfProcessors;
  uint8_t ProductType;
  uint32_t MajorVersion;
  uint32_t MinorVersion;
  uint32_t BuildNumber;
  uint32_t PlatformId;
  uint32_t CSDVersionRva;
  uint16_t SuiteMask;
  uint16_t Reserved2;
  uint32_t Cpu[6];
};
struct MiscInfoRecord {
  uint32_t SizeOfInfo;
  uint32_t Flags1;
  uint32_t ProcessId;
  uint32_t ProcessCreateTime;
  uint32_t ProcessUserTime;
  uint32_t ProcessKernelTime;
};
#pragma pack(pop)
static_assert(sizeof(MiscInfoRecord) == 24, "MINIDUMP_MISC_INFO");
static_assert(sizeof(Thread) == 48 && sizeof(Module) == 108 && sizeof(ExceptionStream) == 168 &&
                  sizeof(SystemInfo) == 56 && sizeof(MemoryDescriptor) == 16,
              "the minidump records");

const uint32_t kSignature = 0x504D444D;  // "MDMP"
const uint32_t kVersion = 0xA793;
enum StreamType : uint32_t {
  ThreadList = 3,
  ModuleList = 4,
  MemoryList = 5,
  ExceptionInfo = 6,
  SystemInformation = 7,
  MiscInfo = 15
};

// The machine's version, read when the handler is armed (or at the first dump).
struct Facts {
  std::atomic<bool> ready{false};
  uint32_t major = 10, minor = 0, build = 19045;
  uint8_t productType = 1;
  uint16_t suiteMask = 0;
  uint8_t processors = 1;
} g_facts;

// One region of the process's memory map; its path lies in the maps' text, whole.
struct Region {
  uint64_t start, end, offset;
  bool readable, writable;
  const char* path;
};
const int kMaxRegions = 4096;
Region g_regions[kMaxRegions];
int g_regionCount = 0;
char g_mapsBuffer[512 * 1024];

const int kMaxRanges = 2048;
MemoryDescriptor g_ranges[kMaxRanges];
int g_rangeCount = 0;

struct ModuleSpan {
  uint64_t base, end;
  const char* path;
};
const int kMaxModules = 512;
ModuleSpan g_modules[kMaxModules];
int g_moduleCount = 0;
// Serialises dumps in this process: the tables above are shared.
std::atomic_flag g_writing = ATOMIC_FLAG_INIT;

uint64_t Hex(char*& p) {
  uint64_t v = 0;
  for (;; ++p) {
    char c = *p;
    if (c >= '0' && c <= '9') v = v * 16 + static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v = v * 16 + static_cast<uint64_t>(c - 'a' + 10);
    else break;
  }
  return v;
}

void ReadMaps() {
  g_regionCount = 0;
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t used = 0;
  ssize_t n;
  while (used < sizeof g_mapsBuffer - 1 && (n = read(fd, g_mapsBuffer + used, sizeof g_mapsBuffer - 1 - used)) > 0)
    used += static_cast<size_t>(n);
  close(fd);
  g_mapsBuffer[used] = 0;
  char* p = g_mapsBuffer;
  while (*p && g_regionCount < kMaxRegions) {
    Region& r = g_regions[g_regionCount];
    r.start = Hex(p);
    ++p;  // '-'
    r.end = Hex(p);
    ++p;
    r.readable = p[0] == 'r';
    r.writable = p[1] == 'w';
    p += 5;
    r.offset = Hex(p);
    // device and inode, then the path (if any)
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
    while (*p == ' ') ++p;
    r.path = p;
    while (*p && *p != '\n') ++p;
    if (*p == '\n') *p++ = 0;
    ++g_regionCount;
  }
}

const Region* RegionOf(uint64_t address) {
  for (int i = 0; i < g_regionCount; ++i)
    if (address >= g_regions[i].start && address < g_regions[i].end) return &g_regions[i];
  return nullptr;
}

// Files mapped from their start are the modules; their later mappings extend them.
void CollectModules() {
  g_moduleCount = 0;
  for (int i = 0; i < g_regionCount; ++i) {
    const Region& r = g_regions[i];
    if (r.path[0] != '/') continue;
    if (g_moduleCount > 0 && std::strcmp(g_modules[g_moduleCount - 1].path, r.path) == 0) {
      g_modules[g_moduleCount - 1].end = r.end;
      continue;
    }
    if (r.offset != 0 || g_moduleCount == kMaxModules) continue;
    g_modules[g_moduleCount++] = {r.start, r.end, r.path};
  }
}

bool AddRange(uint64_t start, uint64_t end) {
  if (end <= start || g_rangeCount == kMaxRanges) return false;
  for (int i = 0; i < g_rangeCount; ++i) {
    uint64_t s = g_ranges[i].StartOfMemoryRange, e = s + g_ranges[i].Memory.DataSize;
    if (start < e && end > s) {
      // Overlaps an earlier range: keep only what lies beyond it.
      if (start >= s && end <= e) return true;
      if (start < s) return AddRange(start, s) && (end <= e || AddRange(e, end));
      start = e;
    }
  }
  if (end <= start) return true;
  g_ranges[g_rangeCount].StartOfMemoryRange = start;
  g_ranges[g_rangeCount].Memory.DataSize = static_cast<uint32_t>(end - start);
  g_ranges[g_rangeCount].Memory.Rva = 0;
  ++g_rangeCount;
  return true;
}

// The machine's drives by their host folders, for the Windows names of mapped files; noted
// before any fault, read inside one.
struct DriveRoot {
  char letter;
  char host[4096];
  size_t length;
};
DriveRoot g_drives[26];
int g_driveCount = 0;

// UTF-8, a byte of a broken sequence taken as the character of its value.
uint32_t NextCodePoint(const char*& c) {
  const unsigned char b = static_cast<unsigned char>(*c++);
  int more = b >= 0xF0 && b < 0xF8 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  if (b >= 0xF8) more = 0;
  uint32_t cp = more == 3 ? b & 0x07u : more == 2 ? b & 0x0Fu : more == 1 ? b & 0x1Fu : b;
  const char* start = c;
  for (int i = 0; i < more; ++i) {
    const unsigned char n = static_cast<unsigned char>(*c);
    if ((n & 0xC0) != 0x80) {
      c = start;
      return b;
    }
    cp = (cp << 6) | (n & 0x3Fu);
    ++c;
  }
  return cp;
}

uint32_t Utf16Units(uint32_t cp) { return cp >= 0x10000 ? 2 : 1; }

class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  bool ok() const { return ok_; }
  uint32_t Put(const void* data, size_t size) {
    uint32_t rva = offset_;
    PutAt(rva, data, size);
    offset_ += static_cast<uint32_t>(size);
    return rva;
  }
  void PutAt(uint32_t rva, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
      ssize_t n = pwrite(fd_, p + done, size - done, static_cast<off_t>(rva + done));
      if (n <= 0) {
        ok_ = false;
        return;
      }
      done += static_cast<size_t>(n);
    }
  }
  // A MINIDUMP_STRING in UTF-16 of a host path's Windows name, whole (the format counts its
  // length in 32 bits): below a drive's folder that drive's path, else the Z: one.
  uint32_t PutPathString(const char* path) {
    char letter = 'Z';
    const char* rest = path;
    size_t best = 0;
    for (int i = 0; i < g_driveCount; ++i) {
      const DriveRoot& d = g_drives[i];
      if (d.length > best && std::strncmp(path, d.host, d.length) == 0 && (path[d.length] == '/' || !path[d.length])) {
        letter = d.letter;
        rest = path + d.length;
        best = d.length;
      }
    }
    uint32_t units = 2 + (*rest ? 0 : 1);
    for (const char* c = rest; *c;) units += Utf16Units(NextCodePoint(c));
    uint32_t bytes = units * 2;
    uint32_t rva = Put(&bytes, sizeof bytes);
    uint16_t chunk[256];
    size_t n = 0;
    auto add = [&](uint16_t unit) {
      chunk[n++] = unit;
      if (n == sizeof chunk / sizeof *chunk) {
        Put(chunk, n * 2);
        n = 0;
      }
    };
    add(static_cast<uint16_t>(letter));
    add(':');
    if (!*rest) add('\\');
    for (const char* c = rest; *c;) {
      uint32_t cp = NextCodePoint(c);
      if (cp == '/') cp = '\\';
      if (cp >= 0x10000) {
        add(static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
        add(static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      } else {
        add(static_cast<uint16_t>(cp));
      }
    }
    add(0);
    Put(chunk, n * 2);
    return rva;
  }
  uint32_t Offset() const { return offset_; }
  void Skip(uint32_t size) { offset_ += size; }

 private:
  int fd_;
  uint32_t offset_ = 0;
  bool ok_ = true;
};

// The stack of the thread from its stack pointer to the end of its mapping, at most 1 MiB.
void StackRange(uint64_t sp, uint64_t* start, uint64_t* end) {
  *start = *end = 0;
  const Region* r = RegionOf(sp);
  if (!r) return;
  *start = sp >= r->start + 128 ? sp - 128 : r->start;  // the red zone below the pointer
  *end = r->end - *start > (1u << 20) ? *start + (1u << 20) : r->end;
}

// The process's memory as it lies, written straight to the file: a dump copies stacks and the
// data they point into whole, whatever a memory checker of the build has marked in them.
ssize_t WriteRawMemory(int fd, const char* from, size_t size, off_t at) {
  return static_cast<ssize_t>(syscall(SYS_pwrite64, fd, from, size, at));
}

// Memory that values on the stack point into: 256 bytes either side, in writable data only.
__attribute__((no_sanitize_address)) void AddReferenced(uint64_t stackStart, uint64_t stackEnd) {
  for (uint64_t a = (stackStart + 7) & ~7ull; a + 8 <= stackEnd && g_rangeCount < kMaxRanges; a += 8) {
    uint64_t value;
    std::memcpy(&value, reinterpret_cast<const void*>(a), sizeof value);
    const Region* r = RegionOf(value);
    if (!r || !r->readable || !r->writable || (value >= stackStart && value < stackEnd)) continue;
    uint64_t from = value >= r->start + 256 ? value - 256 : r->start;
    uint64_t to = value + 256 <= r->end ? value + 256 : r->end;
    AddRange(from & ~15ull, to);
  }
}

// The other threads of the process, each stopped in a signal handler that hands over its
// context while the dump is written (as MiniDumpWriteDump suspends them) and let go at its end.
// A thread that does not answer in time (its signals blocked) is left out.
const int kMaxThreads = 256;
struct ThreadSlot {
  std::atomic<int> tid{0};
  std::atomic<int> state{0};  // 0 asked, 1 its context is here, -1 it cannot be asked
  CONTEXT context;
};
ThreadSlot g_threads[kMaxThreads];
std::atomic<int> g_threadCount{0};
std::atomic<bool> g_letGo{true};
char g_taskBuffer[32 * 1024];

int CaptureSignal() { return SIGRTMIN + 3; }

uint64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void PauseBriefly() {
  struct timespec pause = {0, 1000000};
  nanosleep(&pause, nullptr);
}

void OnCapture(int, siginfo_t*, void* hostContext) {
  const int saved = errno;
  const int tid = static_cast<int>(syscall(SYS_gettid));
  const int count = g_threadCount.load();
  bool mine = false;
  for (int i = 0; i < count && !mine; ++i) {
    if (g_threads[i].tid.load() != tid || g_threads[i].state.load() != 0) continue;
    winsim::detail::ContextFromHost(hostContext, &g_threads[i].context);
    g_threads[i].state.store(1);
    mine = true;
  }
  // Stays stopped until the dump is written, never longer than a few seconds.
  for (uint64_t until = NowNs() + 5000000000ull; mine && !g_letGo.load() && NowNs() < until;) PauseBriefly();
  errno = saved;
}

// Asks every other thread of the process for its context; waits a little for their answers.
void CaptureOtherThreads(int skipTid) {
  g_threadCount.store(0);
  g_letGo.store(false);
  struct sigaction action {};
  action.sa_sigaction = &OnCapture;
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // It stays set: a late signal finds a handler that returns at once, never the default end.
  sigaction(CaptureSignal(), &action, nullptr);
  const int self = static_cast<int>(syscall(SYS_gettid));
  const int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  int count = 0;
  for (;;) {
    const long n = syscall(SYS_getdents64, dir, g_taskBuffer, sizeof g_taskBuffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const char* entry = g_taskBuffer + at;
      unsigned short length;
      std::memcpy(&length, entry + 16, sizeof length);
      const char* name = entry + 19;
      at += length;
      int tid = 0;
      for (const char* c = name; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
      if (tid <= 0 || tid == self || tid == skipTid || count == kMaxThreads) continue;
      g_threads[count].state.store(0);
      g_threads[count].tid.store(tid);
      ++count;
    }
  }
  close(dir);
  g_threadCount.store(count);
  const int pid = static_cast<int>(getpid());
  for (int i = 0; i < count; ++i)
    if (syscall(SYS_tgkill, pid, g_threads[i].tid.load(), CaptureSignal()) != 0) g_threads[i].state.store(-1);
  for (uint64_t until = NowNs() + 500000000ull; NowNs() < until;) {
    bool waiting = false;
    for (int i = 0; i < count; ++i) waiting |= g_threads[i].state.load() == 0;
    if (!waiting) break;
    PauseBriefly();
  }
}

void LetThreadsGo() {
  g_threadCount.store(0);
  g_letGo.store(true);
}

}  // namespace

namespace winsim::detail {

namespace {
std::atomic<bool> g_filterSet{false};
}  // namespace

void NoteFilterSet(bool set) { g_filterSet = set; }

// A filter set by a static initialiser comes before the machine is known: the dump's facts are
// read when the program's entry starts.
void PrepareMinidumpsIfArmed() {
  if (g_filterSet.load()) PrepareMinidumps();
}

void PrepareMinidumps() {
  if (g_facts.ready.load()) return;
  RTL_OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)) == 0) {
    g_facts.major = info.dwMajorVersion;
    g_facts.minor = info.dwMinorVersion;
    g_facts.build = info.dwBuildNumber;
    g_facts.productType = info.wProductType;
    g_facts.suiteMask = info.wSuiteMask;
  }
  g_driveCount = 0;
  for (const auto& drive : winsim::MachineDrives()) {
    if (drive.host == "/" || g_driveCount == 26) continue;
    // The maps name files by their real paths.
    char real[PATH_MAX];
    std::string host = realpath(drive.host.c_str(), real) ? std::string(real) : drive.host;
    if (host.size() >= sizeof g_drives[0].host) continue;
    DriveRoot& d = g_drives[g_driveCount++];
    d.letter = static_cast<char>(drive.letter);
    std::memcpy(d.host, host.c_str(), host.size() + 1);
    d.length = host.size();
  }
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  g_facts.processors = static_cast<uint8_t>(cpus > 0 && cpus < 255 ? cpus : 1);
  g_facts.ready.store(true);
}

}  // namespace winsim::detail

BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE dumpType,
                       PMINIDUMP_EXCEPTION_INFORMATION exceptionParam, const _MINIDUMP_USER_STREAM_INFORMATION*,
                       const _MINIDUMP_CALLBACK_INFORMATION*) {
  if (processId != static_cast<DWORD>(getpid()) || process != GetCurrentProcess()) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const int fd = winsim::detail::FileDescriptorOf(file);
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!g_facts.ready.load()) winsim::detail::PrepareMinidumps();
  // Pointers of another process (ClientPointers) cannot be read here.
  if (exceptionParam && (exceptionParam->ClientPointers || !exceptionParam->ExceptionPointers)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (g_writing.test_and_set()) {
    SetLastError(ERROR_BUSY);
    return FALSE;
  }

  static CONTEXT own;
  const CONTEXT* context = nullptr;
  DWORD threadId = GetCurrentThreadId();
  if (exceptionParam) {
    context = exceptionParam->ExceptionPointers->ContextRecord;
    threadId = exceptionParam->ThreadId;
  } else {
    RtlCaptureContext(&own);
    context = &own;
  }

  CaptureOtherThreads(static_cast<int>(threadId));
  ReadMaps();
  CollectModules();
  g_rangeCount = 0;
  // The dump's threads: the one of the exception (or ours) first, then the others that answered.
  static const CONTEXT* contexts[kMaxThreads + 1];
  static uint32_t threadIds[kMaxThreads + 1];
  static uint64_t stackStarts[kMaxThreads + 1], stackEnds[kMaxThreads + 1];
  uint32_t count = 0;
  contexts[count] = context;
  threadIds[count++] = threadId;
  for (int i = 0; i < g_threadCount.load(); ++i) {
    if (g_threads[i].state.load() != 1) continue;
    contexts[count] = &g_threads[i].context;
    threadIds[count++] = static_cast<uint32_t>(g_threads[i].tid.load());
  }
  // Every stack before what they point to, so that each stays one range of its own.
  for (uint32_t t = 0; t < count; ++t) {
    stackStarts[t] = stackEnds[t] = 0;
    if (contexts[t]) StackRange(contexts[t]->Rsp, &stackStarts[t], &stackEnds[t]);
    AddRange(stackStarts[t], stackEnds[t]);
  }
  if (dumpType & MiniDumpWithIndirectlyReferencedMemory)
    for (uint32_t t = 0; t < count; ++t) AddReferenced(stackStarts[t], stackEnds[t]);
  if (dumpType & MiniDumpWithFullMemory)
    for (int i = 0; i < g_regionCount; ++i) {
      const Region& r = g_regions[i];
      // The kernel's own pages ([vvar], [vsyscall]) cannot be copied.
      if (r.readable && !(r.path[0] == '[' && r.path[1] == 'v')) AddRange(r.start, r.end);
    }

  Writer out(fd);
  if (ftruncate(fd, 0) != 0) {
    // A file opened for appending or a device: write what we can.
  }
  const int kStreams = exceptionParam ? 6 : 5;
  out.Skip(sizeof(Header) + kStreams * sizeof(Directory));
  Directory directory[6];
  int d = 0;

  // System information.
  // An empty string: its 32-bit length and the terminating NUL.
  uint16_t empty[3] = {0, 0, 0};
  uint32_t csdRva = out.Put(empty, sizeof empty);
  SystemInfo system{};
  system.ProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  system.ProcessorLevel = 6;
  system.NumberOfProcessors = g_facts.processors;
  system.ProductType = g_facts.productType;
  system.MajorVersion = g_facts.major;
  system.MinorVersion = g_facts.minor;
  system.BuildNumber = g_facts.build;
  system.PlatformId = 2;  // VER_PLATFORM_WIN32_NT
  system.CSDVersionRva = csdRva;
  system.SuiteMask = g_facts.suiteMask;
  directory[d++] = {SystemInformation, {sizeof system, out.Put(&system, sizeof system)}};

  // The process: its id, for readers that name the process.
  MiscInfoRecord misc{};
  misc.SizeOfInfo = sizeof misc;
  misc.Flags1 = 1;  // MINIDUMP_MISC1_PROCESS_ID
  misc.ProcessId = static_cast<uint32_t>(getpid());
  directory[d++] = {MiscInfo, {sizeof misc, out.Put(&misc, sizeof misc)}};

  // The threads' contexts, then the thread list.
  static Thread threads[kMaxThreads + 1];
  for (uint32_t t = 0; t < count; ++t) {
    threads[t] = Thread{};
    threads[t].ThreadId = threadIds[t];
    threads[t].Stack.StartOfMemoryRange = stackStarts[t];
    const uint32_t rva = contexts[t] ? out.Put(contexts[t], sizeof(CONTEXT)) : 0;
    threads[t].ThreadContext = {contexts[t] ? static_cast<uint32_t>(sizeof(CONTEXT)) : 0, rva};
  }
  const uint32_t threadListRva = out.Put(&count, sizeof count);
  const uint32_t threadRva = out.Put(threads, count * sizeof(Thread));
  directory[d++] = {ThreadList, {static_cast<uint32_t>(sizeof count + count * sizeof(Thread)), threadListRva}};

  // Modules.
  Module modules[16];
  uint32_t moduleCount = static_cast<uint32_t>(g_moduleCount);
  const uint32_t moduleListRva = out.Put(&moduleCount, sizeof moduleCount);
  const uint32_t moduleTableRva = out.Offset();
  out.Skip(moduleCount * sizeof(Module));
  for (int i = 0; i < g_moduleCount; i += 16) {
    int batch = g_moduleCount - i < 16 ? g_moduleCount - i : 16;
    for (int k = 0; k < batch; ++k) {
      const ModuleSpan& span = g_modules[i + k];
      std::memset(&modules[k], 0, sizeof modules[k]);
      modules[k].BaseOfImage = span.base;
      modules[k].SizeOfImage = static_cast<uint32_t>(span.end - span.base);
      modules[k].ModuleNameRva = out.PutPathString(span.path);
    }
    out.PutAt(moduleTableRva + static_cast<uint32_t>(i) * sizeof(Module), modules, batch * sizeof(Module));
  }
  directory[d++] = {ModuleList, {static_cast<uint32_t>(sizeof moduleCount + moduleCount * sizeof(Module)), moduleListRva}};

  // Exception.
  if (exceptionParam) {
    const EXCEPTION_RECORD* record = exceptionParam->ExceptionPointers->ExceptionRecord;
    ExceptionStream exception{};
    exception.ThreadId = threadId;
    if (record) {
      exception.ExceptionRecord.ExceptionCode = record->ExceptionCode;
      exception.ExceptionRecord.ExceptionFlags = record->ExceptionFlags;
      exception.ExceptionRecord.ExceptionAddress = reinterpret_cast<uint64_t>(record->ExceptionAddress);
      DWORD n = record->NumberParameters <= EXCEPTION_MAXIMUM_PARAMETERS ? record->NumberParameters : 0;
      exception.ExceptionRecord.NumberParameters = n;
      for (DWORD i = 0; i < n; ++i) exception.ExceptionRecord.ExceptionInformation[i] = record->ExceptionInformation[i];
    }
    exception.ThreadContext = threads[0].ThreadContext;
    directory[d++] = {ExceptionInfo, {sizeof exception, out.Put(&exception, sizeof exception)}};
  }

  // Memory: the descriptors, then the bytes of each range.
  uint32_t rangeCount = static_cast<uint32_t>(g_rangeCount);
  const uint32_t memoryListRva = out.Put(&rangeCount, sizeof rangeCount);
  const uint32_t descriptorsRva = out.Offset();
  out.Skip(rangeCount * sizeof(MemoryDescriptor));
  for (int i = 0; i < g_rangeCount; ++i) {
    MemoryDescriptor& range = g_ranges[i];
    range.Memory.Rva = out.Offset();
    const char* from = reinterpret_cast<const char*>(range.StartOfMemoryRange);
    uint32_t copied = 0;
    while (copied < range.Memory.DataSize) {
      ssize_t n = WriteRawMemory(fd, from + copied, range.Memory.DataSize - copied,
                                 static_cast<off_t>(range.Memory.Rva + copied));
      if (n <= 0) break;  // a page that cannot be read ends the range
      copied += static_cast<uint32_t>(n);
    }
    range.Memory.DataSize = copied;
    out.Skip(copied);
    for (uint32_t t = 0; t < count; ++t)
      if (range.StartOfMemoryRange == stackStarts[t] && stackEnds[t] > stackStarts[t]) threads[t].Stack.Memory = range.Memory;
  }
  out.PutAt(descriptorsRva, g_ranges, rangeCount * sizeof(MemoryDescriptor));
  directory[d++] = {MemoryList, {static_cast<uint32_t>(sizeof rangeCount + rangeCount * sizeof(MemoryDescriptor)), memoryListRva}};
  out.PutAt(threadRva, threads, count * sizeof(Thread));
  LetThreadsGo();

  Header header{};
  header.Signature = kSignature;
  header.Version = kVersion;
  header.NumberOfStreams = static_cast<uint32_t>(d);
  header.StreamDirectoryRva = sizeof(Header);
  header.TimeDateStamp = static_cast<uint32_t>(time(nullptr));
  header.Flags = static_cast<uint64_t>(dumpType);
  out.PutAt(0, &header, sizeof header);
  out.PutAt(sizeof(Header), directory, static_cast<size_t>(d) * sizeof(Directory));
  const bool ok = out.ok();
  g_writing.clear();
  if (!ok) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  return TRUE;
}
