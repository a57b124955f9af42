// Toolhelp snapshots of the machine's processes and of a process's modules, read from /proc.
#include "internal/host.h"
#include "kernel/process_internal.h"

#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/strings.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

namespace winsim::detail {

namespace {

class Snapshot : public KernelObject {
 public:
  std::vector<PROCESSENTRY32W> processes;
  std::vector<MODULEENTRY32W> modules;
  size_t nextProcess = 0;
  size_t nextModule = 0;
};

std::string ReadAll(const std::string& path) {
  std::string text;
  ReadProcFile(path, &text);
  return text;
}

void CopyName(WCHAR* to, size_t capacity, const std::wstring& from) {
  size_t n = std::min(from.size(), capacity - 1);
  std::wmemcpy(to, from.c_str(), n);
  to[n] = L'\0';
}

std::wstring FileNameOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// A process belongs to this machine when its image lies in it or it was started in it.
bool InMachine(int pid, const std::string& root) {
  if (pid == getpid()) return true;
  char buf[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0 && std::string(buf, static_cast<size_t>(n)).rfind(root + "/", 0) == 0) return true;
  std::string env = ReadAll("/proc/" + std::to_string(pid) + "/environ");
  std::string want = "WINSIM_ROOT=" + root;
  size_t pos = 0;
  while (pos < env.size()) {
    size_t end = env.find('\0', pos);
    if (end == std::string::npos) end = env.size();
    if (env.compare(pos, end - pos, want) == 0) return true;
    pos = end + 1;
  }
  return false;
}

void AddProcesses(Snapshot& snap) {
  std::string root = MachineRoot();
  DIR* dir = opendir("/proc");
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end || pid <= 0) continue;
    auto fields = ProcStatFields(static_cast<int>(pid));
    if (fields.size() < 18 || fields[0] == "Z" || fields[0] == "X") continue;
    if (!InMachine(static_cast<int>(pid), root)) continue;
    PROCESSENTRY32W entry;
    std::memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;
    entry.th32ProcessID = static_cast<DWORD>(pid);
    entry.th32ParentProcessID = static_cast<DWORD>(std::strtoul(fields[1].c_str(), nullptr, 10));
    entry.cntThreads = static_cast<DWORD>(std::strtoul(fields[17].c_str(), nullptr, 10));
    entry.pcPriClassBase = 8;
    std::wstring image = ImageWindowsPath(static_cast<int>(pid));
    std::wstring name = image.empty() ? FromUtf8(ReadAll("/proc/" + std::to_string(pid) + "/comm")) : FileNameOf(image);
    while (!name.empty() && name.back() == L'\n') name.pop_back();
    CopyName(entry.szExeFile, MAX_PATH, name);
    snap.processes.push_back(entry);
  }
  closedir(dir);
}

std::string WithoutDeletedMark(std::string path) {
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

// One of the host's own shared libraries ("libc.so.6", "ld-linux-x86-64.so.2"): the inside of
// the machine's system, not a module a Windows program loaded.
bool IsHostLibraryName(std::string name) {
  // Version numbers after ".so" go first: "libc.so.6" -> "libc.so".
  for (size_t dot = name.rfind('.'); dot != std::string::npos && dot + 1 < name.size() &&
                                     name.find_first_not_of("0123456789", dot + 1) == std::string::npos;
       dot = name.rfind('.'))
    name.resize(dot);
  return name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0;
}

// The modules of a process as Windows lists them: its image first, then the libraries it loaded
// (LoadLibraryW maps them; the host's loader shows each as a file with an executable mapping),
// in load order, each by its Windows path. The host's own libraries stand for the system's
// inside and are left out.
DWORD AddModules(Snapshot& snap, int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return errno == ENOENT ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED;
  std::wstring image = ImageWindowsPath(pid);
  if (image.empty()) return ERROR_ACCESS_DENIED;
  std::string imageHost;
  {
    char buf[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) imageHost = WithoutDeletedMark(std::string(buf, static_cast<size_t>(n)));
  }
  auto add = [&](const std::wstring& path, uintptr_t base, uintptr_t size, HMODULE handle) {
    MODULEENTRY32W m;
    std::memset(&m, 0, sizeof m);
    m.dwSize = sizeof m;
    m.th32ModuleID = 1;
    m.th32ProcessID = static_cast<DWORD>(pid);
    m.GlblcntUsage = m.ProccntUsage = 0xFFFF;
    m.modBaseAddr = reinterpret_cast<BYTE*>(base);
    m.modBaseSize = static_cast<DWORD>(size);
    m.hModule = handle;
    CopyName(m.szModule, MAX_MODULE_NAME32 + 1, FileNameOf(path));
    CopyName(m.szExePath, MAX_PATH, path);
    snap.modules.push_back(m);
  };
  add(image, reinterpret_cast<uintptr_t>(ImageModule()), 0x100000, ImageModule());
  // Each file from its lowest mapping to its highest; a module is a file with code mapped.
  struct Mapped {
    uintptr_t lo, hi;
    bool code;
  };
  std::vector<std::string> order;
  std::map<std::string, Mapped> ranges;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode;
    std::getline(in, path);
    size_t start = path.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    path = WithoutDeletedMark(path.substr(start));
    if (path.empty() || path[0] != '/' || path == imageHost) continue;
    if (IsHostLibraryName(path.substr(path.rfind('/') + 1))) continue;
    size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    uintptr_t lo = std::stoull(range.substr(0, dash), nullptr, 16);
    uintptr_t hi = std::stoull(range.substr(dash + 1), nullptr, 16);
    const bool code = perms.size() > 2 && perms[2] == 'x';
    auto it = ranges.find(path);
    if (it == ranges.end()) {
      order.push_back(path);
      ranges[path] = {lo, hi, code};
    } else {
      it->second.lo = std::min(it->second.lo, lo);
      it->second.hi = std::max(it->second.hi, hi);
      it->second.code = it->second.code || code;
    }
  }
  for (const auto& path : order) {
    const Mapped& m = ranges[path];
    if (m.code) add(WindowsPathOfHost(path), m.lo, m.hi - m.lo, reinterpret_cast<HMODULE>(m.lo));
  }
  return ERROR_SUCCESS;
}

std::shared_ptr<Snapshot> SnapshotOf(HANDLE handle) {
  return std::dynamic_pointer_cast<Snapshot>(LookupHandle(handle));
}

}  // namespace

}  // namespace winsim::detail

using namespace winsim::detail;

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
  auto snap = std::make_shared<Snapshot>();
  if (flags & TH32CS_SNAPPROCESS) AddProcesses(*snap);
  if (flags & (TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32)) {
    int pid = processId ? static_cast<int>(processId) : getpid();
    // A machine can make module lists fail as Windows' do: 24 (changing list), 299 (64-bit target).
    auto fault = winsim::MachineFact("/faults/module_snapshot_error", nullptr);
    if (fault.is_number() && pid != getpid()) {
      SetLastError(fault.get<DWORD>());
      return INVALID_HANDLE_VALUE;
    }
    if (kill(pid, 0) != 0 && errno == ESRCH) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    if (DWORD err = AddModules(*snap, pid)) {
      SetLastError(err);
      return INVALID_HANDLE_VALUE;
    }
  }
  return InsertHandle(snap);
}

namespace {

template <class Entry>
BOOL NextEntry(HANDLE handle, Entry* out, bool first, std::vector<Entry> Snapshot::*list, size_t Snapshot::*next) {
  auto snap = SnapshotOf(handle);
  if (!snap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!out || out->dwSize < sizeof(Entry)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  if (first) (*snap).*next = 0;
  auto& entries = (*snap).*list;
  if ((*snap).*next >= entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *out = entries[((*snap).*next)++];
  return TRUE;
}

}  // namespace

BOOL Process32FirstW(HANDLE s, LPPROCESSENTRY32W e) { return NextEntry(s, e, true, &Snapshot::processes, &Snapshot::nextProcess); }
BOOL Process32NextW(HANDLE s, LPPROCESSENTRY32W e) { return NextEntry(s, e, false, &Snapshot::processes, &Snapshot::nextProcess); }
BOOL Module32FirstW(HANDLE s, LPMODULEENTRY32W e) { return NextEntry(s, e, true, &Snapshot::modules, &Snapshot::nextModule); }
BOOL Module32NextW(HANDLE s, LPMODULEENTRY32W e) { return NextEntry(s, e, false, &Snapshot::modules, &Snapshot::nextModule); }
