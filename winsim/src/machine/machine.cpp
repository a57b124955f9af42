/*
 * Keeps the state of one simulated Windows machine, a root folder on the host with a machine.json
 * of facts, and translates between its Windows paths and host paths. The root is resolved first,
 * the facts in the file are laid over the defaults, and the drive list is derived from both; path
 * translation in either direction works from that list. One mutex guards this shared state.
 * EnsureMachine builds the machine under a lock file that other processes respect as well, and
 * ResetMachineCaches makes the next lookup resolve everything again.
 */
#include "winsim/machine.h"

#include "internal/host.h"
#include "winsim/strings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winsim {

namespace {

// Not recursive: the helpers ending in Locked expect it to be held, and code that holds it must
// not call MachineRoot, MachineFact, MachineDrives or anything built on them, or the thread waits
// for itself.
std::mutex g_mutex;
// Kept through the exit, never destroyed: a thread still at work while the program's destructors
// run keeps reaching the system's state, as it does on Windows until the process is torn down.
std::string& g_root = *new std::string;
// False makes the next FactsLocked read the file again. g_facts keeps its old value until then,
// because the new facts are compared with it.
bool g_factsLoaded = false;
nlohmann::json& g_facts = *new nlohmann::json;
bool g_ensured = false;
// What the facts say, as asked for: every path lookup asks for the drives, and every part of the
// system for the same few facts. Kept as long as the facts they were read from say the same.
using AskedFacts = std::map<std::string, std::optional<nlohmann::json>>;
// Keyed by JSON pointer. An empty optional records that the facts have no such value, so the
// absence is remembered too and each caller still gets its own fallback.
AskedFacts& g_factsAsked = *new AskedFacts;
std::optional<std::vector<DriveInfo>>& g_drives = *new std::optional<std::vector<DriveInfo>>;

void ForgetAskedLocked() {
  g_factsAsked.clear();
  g_drives.reset();
}

// The facts are to be read again; what was read from them stays until they say otherwise. A crash
// report makes sure of the machine on another thread while the crashed one may hold the
// allocator's lock: reading the same facts again frees nothing more than before.
void ForgetFactsLocked() { g_factsLoaded = false; }
// Holds 32 or 64 and nothing else; SetImageBitness sees to that. It is not guarded by g_mutex.
int g_bits = 64;

// Created at the first call, so a static initialiser in another source file can register a hook
// whatever the order of initialisation.
std::vector<std::function<void()>>& ResetHooks() {
  static std::vector<std::function<void()>>& hooks = *new std::vector<std::function<void()>>;
  return hooks;
}

// Never empty: "/" stands in when the directory was deleted or its path does not fit the buffer.
// Callers put "/" and a name behind the result.
std::string HostCwd() {
  std::string buf(4096, '\0');
  if (!getcwd(buf.data(), buf.size())) return "/";
  return std::string(buf.c_str());
}

// Creates each missing level in turn: "/a//b" makes /a, then /a/b. The results of mkdir are
// ignored, since a level that exists already fails with EEXIST and that is fine here.
void MakeDirs(const std::string& path) {
  // Every program's start makes sure of the machine's folders: most are there already.
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  std::string cur;
  std::stringstream ss(path);
  std::string part;
  if (!path.empty() && path[0] == '/') cur = "/";
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    if (!cur.empty() && cur.back() != '/') cur += '/';
    cur += part;
    mkdir(cur.c_str(), 0755);
  }
}

// Objects are merged key by key at each depth; anything else in `over` replaces the base value
// whole. So {"os":{"build":1}} changes one number and keeps the rest of "os", while a "drives"
// array replaces the default list instead of adding to it.
nlohmann::json MergeOver(nlohmann::json base, const nlohmann::json& over) {
  if (!over.is_object() || !base.is_object()) return over;
  for (auto it = over.begin(); it != over.end(); ++it) {
    if (base.contains(it.key()) && base[it.key()].is_object() && it.value().is_object())
      base[it.key()] = MergeOver(base[it.key()], it.value());
    else
      base[it.key()] = it.value();
  }
  return base;
}

// An empty g_root means not resolved yet. WINSIM_ROOT wins if it is set and not empty, then a
// folder below HOME, then one below /tmp.
std::string RootLocked() {
  if (g_root.empty()) {
    const char* env = std::getenv("WINSIM_ROOT");
    std::string root;
    if (env && *env) {
      root = env;
    } else {
      const char* home = std::getenv("HOME");
      root = std::string(home && *home ? home : "/tmp") + "/.local/share/winsim/default";
    }
    // With the current directory /w, "m/" becomes "/w/m". The drive code relies on an absolute
    // root without a trailing slash when it joins and compares paths.
    if (root[0] != '/') root = HostCwd() + "/" + root;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // Children started later from another directory must find the same machine.
    setenv("WINSIM_ROOT", root.c_str(), 1);
    g_root = root;
    // Runs with g_mutex held, so it must not call back into a function here that takes the mutex;
    // the root is handed over for that reason.
    detail::JoinMachineProcesses(root);
  }
  return g_root;
}

// A missing file, broken JSON and a top level that is no object all give an empty object, which
// leaves the defaults untouched in the merge.
nlohmann::json ReadFactsFile(const std::string& root) {
  std::ifstream in(root + "/machine.json");
  if (!in) return nlohmann::json::object();
  try {
    nlohmann::json j;
    in >> j;
    return j.is_object() ? j : nlohmann::json::object();
  } catch (const std::exception&) {
    return nlohmann::json::object();
  }
}

void WriteFactsFile(const std::string& root, const nlohmann::json& facts) {
  MakeDirs(root);
  // Written beside the target and renamed over it, so a reader in another process finds the old
  // facts or the new ones, never half a file. The process id keeps two processes off each other's
  // temporary file.
  std::string tmp = root + "/machine.json.tmp." + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << facts.dump(2) << "\n";
  }
  rename(tmp.c_str(), (root + "/machine.json").c_str());
}

// The reference is good only while g_mutex is held: a later reload or write replaces the object.
// Public functions therefore hand out copies.
const nlohmann::json& FactsLocked() {
  if (!g_factsLoaded) {
    nlohmann::json facts = MergeOver(DefaultMachineFacts(), ReadFactsFile(RootLocked()));
    // Compared before g_facts is overwritten. Equal facts keep the remembered answers and the
    // drive list; a difference drops both together.
    if (facts != g_facts) ForgetAskedLocked();
    g_facts = std::move(facts);
    g_factsLoaded = true;
  }
  return g_facts;
}

// The results are the values of the Windows GetDriveType call. An unsigned number in the facts
// passes through unchanged; an unknown word or another JSON type counts as fixed, 3.
unsigned DriveTypeOf(const nlohmann::json& t) {
  if (t.is_number_unsigned()) return t.get<unsigned>();
  std::string s = t.is_string() ? t.get<std::string>() : "fixed";
  if (s == "removable") return 2;
  if (s == "remote") return 4;
  if (s == "cdrom") return 5;
  if (s == "ramdisk") return 6;
  return 3;
}

// Windows ignores trailing dots and spaces in a name.
std::wstring TrimName(const std::wstring& name) {
  // These two steer the walk in FullWindowsPath and would be trimmed to nothing below. "a.txt. ."
  // becomes "a.txt", and a name of three dots becomes empty.
  if (name == L"." || name == L"..") return name;
  std::wstring n = name;
  while (!n.empty() && (n.back() == L'.' || n.back() == L' ')) n.pop_back();
  return n;
}

}  // namespace

// The base that a machine.json is laid over, so the file need name only what differs. A drive's
// "host" is relative to the machine's root unless it starts with "/": C is the folder drive_c in
// the root, Z the whole host.
nlohmann::json DefaultMachineFacts() {
  return {
      {"os",
       {{"major", 10},
        {"minor", 0},
        {"build", 19045},
        {"product_type", 1},
        {"suite_mask", 0x100},
        {"product_info", 0x30},
        {"edition", "Professional"},
        {"display_name", "Windows 10 Pro"},
        {"csd_version", ""},
        {"service_pack_major", 0},
        {"service_pack_minor", 0},
        {"is64", true}}},
      {"computer_name", "DESKTOP-WINSIM"},
      {"user",
       {{"name", "User"},
        {"sid", "S-1-5-21-3623811015-3361044348-30300820-1001"},
        {"elevated", true}}},
      {"locale", {{"user", 1033}, {"system", 1033}, {"ui", 1033}}},
      {"drives",
       nlohmann::json::array({{{"letter", "C"}, {"type", "fixed"}, {"host", "drive_c"}, {"label", "Windows"}},
                              {{"letter", "Z"}, {"type", "fixed"}, {"host", "/"}, {"label", "Host"}}})},
      {"dmi",
       {{"board_manufacturer", "Winsim Boards Ltd."},
        {"board_product", "WS-Z490"},
        {"board_serial", "WS2024000001"},
        {"system_uuid", "4C4C4544-0042-3510-8051-B7C04F4B4E31"}}},
      {"screen", {{"width", 1920}, {"height", 1080}, {"dpi", 96}}},
      {"proxy", {{"auto_detect", nullptr}}},
      {"faults", nlohmann::json::object()},
  };
}

std::string MachineRoot() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return RootLocked();
}

nlohmann::json MachineFacts() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return FactsLocked();
}

// The pointer is a JSON pointer such as "/os/is64"; nlohmann throws on a malformed one. The
// fallback is not remembered, so two callers may ask for the same missing fact with different
// fallbacks.
nlohmann::json MachineFact(const std::string& pointer, const nlohmann::json& fallback) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Must come before the search: loading the facts may clear g_factsAsked, which would leave an
  // iterator found earlier dangling.
  const auto& facts = FactsLocked();
  auto asked = g_factsAsked.find(pointer);
  if (asked == g_factsAsked.end()) {
    nlohmann::json::json_pointer p(pointer);
    asked = g_factsAsked.emplace(pointer, facts.contains(p) ? std::optional<nlohmann::json>(facts.at(p)) : std::nullopt)
                .first;
  }
  // A null in the facts counts as present and is returned as null, not replaced by the fallback.
  return asked->second ? *asked->second : fallback;
}

// The argument is laid over the defaults, not over the present facts: a value set earlier and left
// out now returns to its default.
void WriteMachineFacts(const nlohmann::json& facts) {
  std::string root;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    root = RootLocked();
    ForgetAskedLocked();
    g_facts = MergeOver(DefaultMachineFacts(), facts);
    g_factsLoaded = true;
    // Written under the mutex, because two threads of this process would share one temporary file
    // name.
    WriteFactsFile(root, g_facts);
  }
}

void OnMachineReset(std::function<void()> reset) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ResetHooks().push_back(std::move(reset));
}

// The root is resolved anew from the environment at the next use. RootLocked has put the last root
// into WINSIM_ROOT, so the machine changes only if that variable was changed since.
void ResetMachineCaches() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_root.clear();
    ForgetFactsLocked();
    ForgetAskedLocked();  // the drives' host folders are the root's
    g_ensured = false;
    hooks = ResetHooks();
  }
  // Called on a copy and without the mutex, so a hook may ask for facts or register another hook
  // without blocking itself.
  for (auto& h : hooks) h();
}

// Runs once per process until a reset. The marker decides whether the one-time steps run as well;
// folders and system tools are seen to either way.
void EnsureMachine() {
  std::string root;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_ensured) return;
    root = RootLocked();
  }
  MakeDirs(root);
  int lockFd = open((root + "/.machine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // Holds back other processes making the same machine. If the lock file cannot be opened, the
  // work goes on without it.
  if (lockFd >= 0) flock(lockFd, LOCK_EX);
  // A test may write machine.json before the machine is made: the marker says what was made.
  struct stat st;
  const std::string marker = root + "/.initialized";
  // Looked at after the lock is taken: a process that waited here finds the marker of the one that
  // went first and skips the one-time steps.
  bool isNew = stat(marker.c_str(), &st) != 0;
  if (isNew) detail::StartMachineProcesses(root);
  detail::JoinMachineProcesses(root);
  if (isNew) {
    nlohmann::json facts = ReadFactsFile(root);
    // Values already in machine.json win; the defaults fill the gaps, so the file then lists the
    // full set of facts.
    WriteFactsFile(root, MergeOver(DefaultMachineFacts(), facts));
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The file may have been rewritten just now, here or by the process that held the lock before.
    ForgetFactsLocked();
    // Set before the steps below, so a nested call returns at once. Otherwise it would open the
    // lock file a second time and wait for the lock that this very call holds.
    g_ensured = true;
  }
  // Asked for after g_mutex is released, since both calls take it themselves.
  bool is64 = IsWindows64();
  std::wstring user = UserName();
  std::vector<std::wstring> folders = {
      L"C:\\Windows\\System32",
      L"C:\\Windows\\Installer",
      L"C:\\Windows\\Temp",
      L"C:\\Windows\\Tasks",
      L"C:\\Windows\\System32\\Tasks",
      L"C:\\Program Files",
      L"C:\\Program Files\\Common Files",
      L"C:\\ProgramData",
      L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup",
      L"C:\\Users\\Public\\Desktop",
      L"C:\\Users\\Public\\Documents",
      L"C:\\Users\\" + user + L"\\Desktop",
      L"C:\\Users\\" + user + L"\\Documents",
      L"C:\\Users\\" + user + L"\\Downloads",
      L"C:\\Users\\" + user + L"\\AppData\\Local\\Temp",
      L"C:\\Users\\" + user + L"\\AppData\\LocalLow",
      L"C:\\Users\\" + user + L"\\AppData\\Roaming\\Microsoft\\Internet Explorer\\Quick Launch",
      L"C:\\Users\\" + user + L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup",
  };
  if (is64) {
    folders.push_back(L"C:\\Windows\\SysWOW64");
    folders.push_back(L"C:\\Program Files (x86)");
    folders.push_back(L"C:\\Program Files (x86)\\Common Files");
  }
  for (const auto& f : folders) {
    // Goes through HostPath so that a folder already there in another letter case is used again,
    // not doubled. Without a drive C in the facts there is no result and the folder is skipped.
    auto host = HostPath(f);
    if (host) MakeDirs(*host);
  }
  // A fixed drive kept inside the machine exists as soon as the machine does; one elsewhere on
  // the host is the host's to provide, and a removable or optical drive may have no medium.
  if (isNew) {
    // The slash after the root makes this a test for being inside it: with the root /m, /m/drive_d
    // is made, while /data and /m2/d are left alone.
    for (const auto& d : MachineDrives())
      if (d.type == 3 /* fixed */ && d.host.rfind(root + "/", 0) == 0) MakeDirs(d.host);
  }
  if (isNew) detail::InitNewRegistry();
  if (isNew) detail::InitTrustedRoots();
  detail::InstallSystemTools(false);
  // The marker comes last: if the process dies earlier, the next one finds none and runs the
  // one-time steps again.
  if (isNew) close(open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  // Closing the descriptor releases the lock and lets a waiting process go on.
  if (lockFd >= 0) close(lockFd);
}

void SetImageBitness(int bits) { g_bits = bits == 32 ? 32 : 64; }
int ImageBitness() { return g_bits; }
bool IsWindows64() { return MachineFact("/os/is64", true).get<bool>(); }
// True for a 32-bit program on a 64-bit Windows; on a 32-bit Windows the same program is native.
bool IsWow64Image() { return g_bits == 32 && IsWindows64(); }

// Builds the list from the facts at the first call and hands out copies, so a caller's list stays
// valid when the facts change.
std::vector<DriveInfo> MachineDrives() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_drives) return *g_drives;
  const nlohmann::json& facts = FactsLocked();
  const nlohmann::json drives = facts.contains("drives") ? facts["drives"] : nlohmann::json::array();
  const std::string root = RootLocked();
  std::vector<DriveInfo> out;
  for (const auto& d : drives) {
    DriveInfo info;
    std::string letter = d.value("letter", std::string("C"));
    if (letter.empty()) continue;
    info.letter = static_cast<wchar_t>(FoldCase(static_cast<wchar_t>(letter[0])));
    // Without "host", a drive "D" gets the folder drive_d.
    std::string host = d.value("host", std::string("drive_") + static_cast<char>(std::tolower(letter[0])));
    info.host = host[0] == '/' ? host : root + "/" + host;
    info.type = DriveTypeOf(d.contains("type") ? d["type"] : nlohmann::json("fixed"));
    if (d.contains("total_bytes")) info.totalBytes = d["total_bytes"].get<unsigned long long>();
    if (d.contains("free_bytes")) info.freeBytes = d["free_bytes"].get<unsigned long long>();
    info.label = FromUtf8(d.value("label", std::string()));
    // Judged by the text in the facts: a drive on the host's whole tree is read-only unless
    // "writable" says otherwise.
    info.writable = d.value("writable", host != "/");
    out.push_back(info);
  }
  g_drives = out;
  return out;
}

// Both sides are folded, so "c" and "C" find the same drive. If the facts list a letter twice, the
// first entry wins.
std::optional<DriveInfo> FindDrive(wchar_t letter) {
  letter = FoldCase(letter);
  for (auto& d : MachineDrives())
    if (d.letter == letter) return d;
  return std::nullopt;
}

std::wstring CurrentWindowsDirectory() { return WindowsPathOfHost(HostCwd()); }

// errno is set on both ways to fail, here for a path without a host counterpart and otherwise by
// chdir.
bool SetCurrentWindowsDirectory(const std::wstring& path) {
  auto host = HostPath(path);
  if (!host) {
    errno = ENOENT;
    return false;
  }
  return chdir(host->c_str()) == 0;
}

// Works on the text alone and does not ask whether the file exists. With C:\w current,
// "C:a\..\b.txt." is joined to \w\a\..\b.txt. and comes out as \w\b.txt on C:. An empty input
// gives the current directory. There is no result for a network path or a drive the machine lacks.
std::optional<std::wstring> FullWindowsPath(const std::wstring& input) {
  std::wstring p = input;
  for (auto& c : p)
    if (c == L'/') c = L'\\';
  // "\\?\" hands the name over as it stands: trailing dots and blanks stay part of it.
  const bool literal = p.rfind(L"\\\\?\\", 0) == 0;
  if (literal || p.rfind(L"\\\\.\\", 0) == 0) p = p.substr(4);
  if (p.rfind(L"\\\\", 0) == 0) return std::nullopt;  // UNC: no network shares on this machine
  std::wstring drive;
  std::wstring rest;
  if (p.size() >= 2 && p[1] == L':' && iswalpha(p[0])) {
    drive = std::wstring(1, FoldCase(p[0])) + L":";
    rest = p.substr(2);
    if (rest.empty() || rest[0] != L'\\') {
      // "C:name" is relative to the current directory when it is on that drive.
      std::wstring cwd = CurrentWindowsDirectory();
      if (FoldCase(cwd[0]) == drive[0])
        rest = cwd.substr(2) + L"\\" + rest;
      else
        rest = L"\\" + rest;
    }
  } else if (!p.empty() && p[0] == L'\\') {
    std::wstring cwd = CurrentWindowsDirectory();
    drive = cwd.substr(0, 2);
    rest = p;
  } else {
    std::wstring cwd = CurrentWindowsDirectory();
    drive = cwd.substr(0, 2);
    // In a drive's root this yields two backslashes in a row; the empty part between them is
    // dropped by the loop below.
    rest = cwd.substr(2) + L"\\" + p;
  }
  if (!FindDrive(drive[0])) return std::nullopt;
  std::vector<std::wstring> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find(L'\\', i);
    if (j == std::wstring::npos) j = rest.size();
    std::wstring comp = literal ? rest.substr(i, j - i) : TrimName(rest.substr(i, j - i));
    if (comp.empty() || comp == L".") {
    } else if (comp == L"..") {
      // At the top of the drive ".." has nothing to remove and stays there, as on Windows.
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(comp);
    }
    i = j + 1;
  }
  // The result starts with letter, colon and backslash even for a bare root; HostPath relies on
  // this when it cuts off three characters.
  std::wstring out = drive + L"\\";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += L"\\";
    out += parts[k];
  }
  return out;
}

// Finds the host's spelling of a path whose letter case may differ: \windows\TEMP\a.txt on C:
// leads to Windows/Temp/a.txt if those folders exist. The target itself may be missing, so the
// result also serves for creating files.
std::optional<std::string> HostPath(const std::wstring& windowsPath) {
  auto full = FullWindowsPath(windowsPath);
  if (!full) return std::nullopt;
  auto drive = FindDrive((*full)[0]);
  if (!drive) return std::nullopt;
  std::string cur = drive->host;
  std::wstring rest = full->substr(3);
  bool parentExists = true;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find(L'\\', i);
    if (j == std::wstring::npos) j = rest.size();
    std::wstring comp = rest.substr(i, j - i);
    std::string name = ToUtf8(comp);
    // A drive on "/" would otherwise produce paths that start with two slashes.
    std::string base = cur == "/" ? "" : cur;
    std::string candidate = base + "/" + name;
    if (parentExists) {
      struct stat st;
      // The exact spelling is tried first; it saves reading the folder and decides between names
      // that differ only in case. lstat lets a link count as present even if its target is gone.
      if (lstat(candidate.c_str(), &st) != 0) {
        bool found = false;
        if (DIR* dir = opendir(cur.c_str())) {
          std::wstring want = FoldCase(comp);
          while (dirent* e = readdir(dir)) {
            if (FoldCase(FromUtf8(e->d_name)) == want) {
              candidate = base + "/" + e->d_name;
              found = true;
              break;
            }
          }
          closedir(dir);
        }
        // Below a missing component nothing can exist, so the remaining names are added as they
        // were given, without further lookups.
        if (!found) parentExists = false;
      }
    }
    cur = candidate;
    i = j + 1;
  }
  return cur;
}

// The counterpart of HostPath. Several drives may cover one host path, and the one with the
// longest matching folder wins: a file in the folder of C also lies under Z on "/", and is named
// on C.
std::wstring WindowsPathOfHost(const std::string& hostPathIn) {
  std::string host = hostPathIn;
  if (host.empty() || host[0] != '/') host = HostCwd() + "/" + host;
  // Lexical normalisation.
  std::vector<std::string> parts;
  std::stringstream ss(host);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  std::string norm;
  for (auto& p : parts) norm += "/" + p;
  if (norm.empty()) norm = "/";
  // A drive's folder as the machine names it and as the host resolves it: what /proc gives is
  // the resolved form, whatever links lead to the machine.
  const DriveInfo* best = nullptr;
  std::string bestHost;
  // Kept in a local variable because `best` points into it until the end.
  auto drives = MachineDrives();
  for (const auto& d : drives) {
    std::string given = d.host;
    while (given.size() > 1 && given.back() == '/') given.pop_back();
    char real[PATH_MAX];
    // realpath fails for a folder that does not exist; the given form is then used for both.
    std::string resolved = given != "/" && realpath(given.c_str(), real) ? std::string(real) : given;
    for (const std::string& h : {given, resolved}) {
      // The added slash keeps /m/drive_c2 from counting as part of /m/drive_c.
      bool under = h == "/" || norm == h || norm.rfind(h + "/", 0) == 0;
      if (under && (!best || h.size() > bestHost.size())) {
        best = &d;
        bestHost = h;
      }
    }
  }
  if (!best) return L"Z:\\" + FromUtf8(norm.substr(1));
  std::string h = bestHost;
  std::string rest = h == "/" ? norm : norm.substr(h.size());
  std::wstring out = std::wstring(1, best->letter) + L":";
  std::wstring wrest = FromUtf8(rest);
  for (auto& c : wrest)
    if (c == L'/') c = L'\\';
  // The path was the drive's folder itself: "C:" alone would mean the current directory on that
  // drive.
  if (wrest.empty()) wrest = L"\\";
  return out + wrest;
}

std::wstring WindowsDirectory() { return L"C:\\Windows"; }
std::wstring SystemDirectory() { return L"C:\\Windows\\System32"; }
// The fallback serves a missing fact only; a value that is not a string makes get throw.
std::wstring UserName() { return FromUtf8(MachineFact("/user/name", "User").get<std::string>()); }
std::wstring UserSid() { return FromUtf8(MachineFact("/user/sid", "S-1-5-21-0-0-0-1001").get<std::string>()); }
std::wstring UserProfileDirectory() { return L"C:\\Users\\" + UserName(); }

// Appended to a file in the root, one line per request, so requests outlive the process that made
// them.
void RecordRestartRequest(const std::wstring& by) {
  std::ofstream out(MachineRoot() + "/.restart-requests", std::ios::app);
  out << ToUtf8(by) << "\n";
}

std::vector<std::wstring> RestartRequests() {
  std::vector<std::wstring> out;
  std::ifstream in(MachineRoot() + "/.restart-requests");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(FromUtf8(line));
  return out;
}

void ClearRestartRequests() { unlink((MachineRoot() + "/.restart-requests").c_str()); }

namespace detail {

std::string ToolsBinDir() {
  const char* env = std::getenv("WINSIM_BIN_DIR");
  if (env && *env) return env;
#ifdef WINSIM_DEFAULT_BIN_DIR
  return WINSIM_DEFAULT_BIN_DIR;
#else
  return "";
#endif
}

// Copies to a temporary file beside the target and renames it, so a failure leaves the old target
// as it was, and a program that is running can be replaced, which writing into its file would not
// allow.
bool CopyHostFile(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  fstat(in, &st);
  std::string tmp = to + ".tmp." + std::to_string(getpid());
  // Takes over the permission bits, less the umask, so a copied program stays executable.
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    close(in);
    return false;
  }
  char buf[1 << 16];
  ssize_t n;
  bool ok = true;
  while ((n = read(in, buf, sizeof buf)) > 0)
    if (write(out, buf, n) != n) ok = false;
  if (n < 0) ok = false;
  close(in);
  close(out);
  if (!ok || rename(tmp.c_str(), to.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace detail

}  // namespace winsim
