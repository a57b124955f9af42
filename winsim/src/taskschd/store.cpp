/*
 * Keeps scheduled tasks as XML files in a directory tree that mirrors the task folders, and the
 * latest run of each task in one JSON file beside them. Saving goes from a Definition through
 * ToXml to WriteTask, and loading goes from ReadTask through FromXml back to a Definition. Task
 * paths start with a backslash, which alone means the root folder; JoinTaskPath builds that form
 * from free text, and HostOf turns it into a host path for the file operations. Run records are
 * keyed by task path rather than kept in the task file, so RemoveTask has to drop them separately.
 */
#include "taskschd/store.h"

#include "winsim/machine.h"
#include "winsim/strings.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace winsim::taskschd {

namespace {

const wchar_t kStore[] = L"C:\\Windows\\System32\\Tasks";
const char kNamespace[] = "http://schemas.microsoft.com/windows/2004/02/mit/task";

std::string U8(const std::wstring& s) { return ToUtf8(s); }
std::wstring W(const char* s) { return FromUtf8(s ? s : ""); }

// Null means the type has no name in the XML, as with 4, and ToXml then leaves the LogonType
// element out.
const char* LogonName(int type) {
  switch (type) {
    case 1: return "Password";
    case 2: return "S4U";
    case 3: return "InteractiveToken";
    case 5: return "ServiceAccount";
    case 6: return "InteractiveTokenOrPassword";
    default: return nullptr;
  }
}

int LogonOf(const std::string& name) {
  // 4 is not in this list because LogonName gives null for it, and comparing a string with null is
  // undefined.
  for (int t : {1, 2, 3, 5, 6})
    if (name == LogonName(t)) return t;
  return 0;
}

// An empty value writes no element. FromXml reads a missing element as an empty string, so the
// value survives a round trip.
void Text(pugi::xml_node parent, const char* name, const std::wstring& value) {
  if (!value.empty()) parent.append_child(name).text().set(U8(value).c_str());
}
void Flag(pugi::xml_node parent, const char* name, bool value) {
  parent.append_child(name).text().set(value ? "true" : "false");
}
// The fallback applies only when the element is missing; one that is present counts as true only
// if its text is exactly "true".
bool FlagOf(pugi::xml_node node, bool fallback) {
  if (!node) return fallback;
  return std::string(node.text().get()) == "true";
}

}  // namespace

std::wstring ToXml(const Definition& d) {
  pugi::xml_document doc;
  auto task = doc.append_child("Task");
  task.append_attribute("version") = "1.2";
  task.append_attribute("xmlns") = kNamespace;
  auto reg = task.append_child("RegistrationInfo");
  Text(reg, "Author", d.author);
  Text(reg, "Description", d.description);
  Text(reg, "Version", d.version);
  Text(reg, "URI", d.uri);

  auto triggers = task.append_child("Triggers");
  for (const auto& t : d.triggers) {
    auto cal = triggers.append_child("CalendarTrigger");
    // Repetition is written when either field is set, so a trigger without one reads back with
    // both strings empty.
    if (!t->interval.empty() || !t->duration.empty()) {
      auto rep = cal.append_child("Repetition");
      Text(rep, "Interval", t->interval);
      Text(rep, "Duration", t->duration);
      Flag(rep, "StopAtDurationEnd", false);
    }
    Text(cal, "StartBoundary", t->startBoundary);
    Flag(cal, "Enabled", t->enabled);
    cal.append_child("ScheduleByDay").append_child("DaysInterval").text().set(t->daysInterval);
  }

  auto principal = task.append_child("Principals").append_child("Principal");
  // The Context attribute of Actions below names this id, so the two strings must stay equal.
  principal.append_attribute("id") = "Author";
  Text(principal, "UserId", d.userId);
  Text(principal, "GroupId", d.groupId);
  if (const char* logon = LogonName(d.logonType)) principal.append_child("LogonType").text().set(logon);
  principal.append_child("RunLevel").text().set(d.runLevel == 1 ? "HighestAvailable" : "LeastPrivilege");

  auto settings = task.append_child("Settings");
  Flag(settings, "StartWhenAvailable", d.startWhenAvailable);
  Flag(settings, "RunOnlyIfNetworkAvailable", d.runOnlyIfNetworkAvailable);
  Flag(settings, "Enabled", d.enabled);
  Text(settings, "ExecutionTimeLimit", d.executionTimeLimit);

  auto actions = task.append_child("Actions");
  actions.append_attribute("Context") = "Author";
  for (const auto& a : d.actions) {
    auto exec = actions.append_child("Exec");
    Text(exec, "Command", a->path);
    Text(exec, "Arguments", a->arguments);
    Text(exec, "WorkingDirectory", a->workingDirectory);
  }

  std::ostringstream out;
  // The declaration names UTF-16 because WriteTask stores the text in that encoding. The body is
  // still saved as UTF-8 here, since FromUtf8 widens it on return, and pugixml's own declaration
  // is turned off so that only one appears.
  out << "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
  return FromUtf8(out.str());
}

// Gives nullopt only when the text does not parse or has no Task root. Other missing parts take
// defaults, because pugixml lets lookups continue through absent nodes. Triggers other than
// CalendarTrigger and actions other than Exec are skipped.
std::optional<Definition> FromXml(const std::wstring& xml) {
  pugi::xml_document doc;
  std::string text = U8(xml);
  // The encoding is passed explicitly because the buffer is UTF-8 by now, whatever its declaration
  // says.
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8)) return std::nullopt;
  auto task = doc.child("Task");
  if (!task) return std::nullopt;
  Definition d;
  auto reg = task.child("RegistrationInfo");
  d.author = W(reg.child_value("Author"));
  d.description = W(reg.child_value("Description"));
  d.version = W(reg.child_value("Version"));
  d.uri = W(reg.child_value("URI"));
  for (auto cal : task.child("Triggers").children("CalendarTrigger")) {
    auto t = std::make_shared<TriggerData>();
    t->startBoundary = W(cal.child_value("StartBoundary"));
    t->enabled = FlagOf(cal.child("Enabled"), true);
    t->daysInterval = cal.child("ScheduleByDay").child("DaysInterval").text().as_int(1);
    t->interval = W(cal.child("Repetition").child_value("Interval"));
    t->duration = W(cal.child("Repetition").child_value("Duration"));
    d.triggers.push_back(t);
  }
  auto principal = task.child("Principals").child("Principal");
  d.userId = W(principal.child_value("UserId"));
  d.groupId = W(principal.child_value("GroupId"));
  d.logonType = LogonOf(principal.child_value("LogonType"));
  // A group without a LogonType gets 4. ToXml writes no name for 4, so this is also how that type
  // comes back after saving.
  if (!d.logonType && !d.groupId.empty()) d.logonType = 4;
  d.runLevel = std::string(principal.child_value("RunLevel")) == "HighestAvailable" ? 1 : 0;
  auto settings = task.child("Settings");
  d.startWhenAvailable = FlagOf(settings.child("StartWhenAvailable"), false);
  d.runOnlyIfNetworkAvailable = FlagOf(settings.child("RunOnlyIfNetworkAvailable"), false);
  d.enabled = FlagOf(settings.child("Enabled"), true);
  d.executionTimeLimit = W(settings.child_value("ExecutionTimeLimit"));
  for (auto exec : task.child("Actions").children("Exec")) {
    auto a = std::make_shared<ActionData>();
    a->path = W(exec.child_value("Command"));
    a->arguments = W(exec.child_value("Arguments"));
    a->workingDirectory = W(exec.child_value("WorkingDirectory"));
    d.actions.push_back(a);
  }
  return d;
}

// Checks one component, not a whole path: separators are refused. Refusing ".." keeps a joined
// path from climbing above the root folder.
bool ValidName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  return name.find_first_of(L"\\/:*?\"<>|") == std::wstring::npos;
}

// Makes a normal task path, or nullopt if a component is invalid. A path with a leading separator
// ignores the folder. From folder \A, "B/C" gives \A\B\C, while "/B//C" gives \B\C.
std::optional<std::wstring> JoinTaskPath(const std::wstring& folder, const std::wstring& path) {
  std::wstring full = (!path.empty() && (path[0] == L'\\' || path[0] == L'/')) ? path : folder + L"\\" + path;
  std::wstring out;
  std::wstring part;
  auto flush = [&]() -> bool {
    // Empty components are dropped rather than refused. Joining "t" to the root folder first gives
    // two backslashes in a row, and this reduces them to \t.
    if (part.empty()) return true;
    if (!ValidName(part)) return false;
    out += L"\\" + part;
    part.clear();
    return true;
  };
  for (wchar_t c : full) {
    if (c == L'\\' || c == L'/') {
      if (!flush()) return std::nullopt;
    } else {
      part += c;
    }
  }
  if (!flush()) return std::nullopt;
  return out.empty() ? std::wstring(L"\\") : out;
}

std::wstring LastComponent(const std::wstring& path) {
  if (path == L"\\") return path;
  // Without a backslash rfind gives npos, and adding 1 wraps to 0, so the whole text is returned.
  return path.substr(path.rfind(L'\\') + 1);
}

// The parent of \A\B is \A, and the parent of \A is the root, as is the root's own.
std::wstring ParentPath(const std::wstring& path) {
  size_t at = path.rfind(L'\\');
  return at == 0 || at == std::wstring::npos ? std::wstring(L"\\") : path.substr(0, at);
}

// The root adds nothing to the store path, which avoids a trailing separator; StoredPath cuts by
// the length of that result. An empty string means no host path was found.
std::string HostOf(const std::wstring& taskPath) {
  auto host = HostPath(std::wstring(kStore) + (taskPath == L"\\" ? L"" : taskPath));
  return host ? *host : std::string();
}

bool FolderExists(const std::wstring& folderPath) {
  std::error_code ec;
  return fs::is_directory(HostOf(folderPath), ec);
}

bool TaskExists(const std::wstring& taskPath) {
  std::error_code ec;
  return fs::is_regular_file(HostOf(taskPath), ec);
}

namespace {

std::vector<std::wstring> Entries(const std::wstring& folderPath, bool folders) {
  std::vector<std::wstring> out;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list, since the error code stops the loop before
  // its first pass.
  for (fs::directory_iterator it(HostOf(folderPath), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    bool dir = it->is_directory(ec2);
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;  // the store's own temporary files
    if (dir == folders) out.push_back(FromUtf8(name));
  }
  // Directory iteration has no defined order, so names are sorted without regard to case to keep
  // listings stable.
  std::sort(out.begin(), out.end(), [](const std::wstring& a, const std::wstring& b) {
    return FoldCase(a) < FoldCase(b);
  });
  return out;
}

}  // namespace

std::vector<std::wstring> SubFolders(const std::wstring& folderPath) { return Entries(folderPath, true); }
std::vector<std::wstring> Tasks(const std::wstring& folderPath) { return Entries(folderPath, false); }

// Returns the task path as the host path spells it, by cutting off the store's prefix. If the
// store is /m/Tasks, then /m/Tasks/A/b becomes \A\b. A path with no host path comes back
// unchanged.
std::wstring StoredPath(const std::wstring& path) {
  if (path == L"\\") return path;
  std::string host = HostOf(path);
  std::string storeHost = HostOf(L"\\");
  if (host.size() <= storeHost.size()) return path;
  std::wstring rest = FromUtf8(host.substr(storeHost.size()));
  std::replace(rest.begin(), rest.end(), L'/', L'\\');
  return rest;
}

// Missing parents are created too, and a folder that already exists counts as success.
bool MakeFolder(const std::wstring& folderPath) {
  std::error_code ec;
  fs::create_directories(HostOf(folderPath), ec);
  return !ec;
}

// A folder that still holds something is not removed, and the result is false; so it is for a
// missing folder.
bool RemoveFolder(const std::wstring& folderPath) {
  std::error_code ec;
  return fs::remove(HostOf(folderPath), ec) && !ec;
}

bool WriteTask(const std::wstring& taskPath, const Definition& d) {
  std::string host = HostOf(taskPath);
  if (host.empty()) return false;
  // The leading FF FE is the UTF-16 little-endian byte order mark by which ReadTask recognises the
  // encoding.
  std::string bytes = "\xFF\xFE" + ToUtf16LeBytes(ToXml(d));
  // Written whole, then renamed into place: readers in other processes never see half a task.
  std::string temp = fs::path(host).parent_path().string() + "/.tmp-" + std::to_string(getpid());
  {
    // The inner block closes the stream, flushing its buffer, before the rename. The temporary
    // file's leading dot hides it from Entries.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(temp, host, ec);
  return !ec;
}

std::optional<Definition> ReadTask(const std::wstring& taskPath) {
  std::ifstream in(HostOf(taskPath), std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::wstring xml;
  // Without the mark the bytes are taken as UTF-8, so task files in either encoding can be read.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
    xml = FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2);
  else
    xml = FromUtf8(bytes);
  return FromXml(xml);
}

bool RemoveTask(const std::wstring& taskPath) {
  std::error_code ec;
  bool removed = fs::remove(HostOf(taskPath), ec) && !ec;
  // Otherwise a new task at the same path would inherit the old one's last run, and RunDueTasks
  // could take it as having already run.
  if (removed) ForgetRun(taskPath);
  return removed;
}

// Accepts a date and time, with either "Z" for UTC or no suffix for local time. Other suffixes,
// such as an offset or fractions of a second, give nullopt.
std::optional<long long> ParseBoundary(const std::wstring& text) {
  std::string s = U8(text);
  int y, mo, d, h, mi, sec;
  char tail[8] = {0};
  int n = std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%7s", &y, &mo, &d, &h, &mi, &sec, tail);
  // Six fields are required and the seventh is the suffix. The length test refuses unpadded
  // numbers that sscanf would take: "2024-1-5T9:30:00" has 16 characters, not 19.
  if (n < 6 || s.size() < 19) return std::nullopt;
  bool utc = std::string(tail) == "Z";
  if (n == 7 && !utc) return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59 || y < 1970) return std::nullopt;
  std::tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // A negative value lets mktime decide whether daylight saving time applies on that local date.
  tm.tm_isdst = -1;
  return utc ? static_cast<long long>(timegm(&tm)) : static_cast<long long>(mktime(&tm));
}

// Adds up a duration in seconds: P1DT2H30M is 86400 + 7200 + 1800 = 95400. A month counts as 30
// days and a year as 365.
std::optional<long long> ParseDuration(const std::wstring& text) {
  if (text.size() < 3 || text[0] != L'P') return std::nullopt;
  long long total = 0;
  bool inTime = false, any = false;
  // -1 means no digits are waiting for a unit, which tells a missing number from a written zero.
  long long number = -1;
  for (size_t i = 1; i < text.size(); ++i) {
    wchar_t c = text[i];
    if (c >= L'0' && c <= L'9') {
      number = (number < 0 ? 0 : number) * 10 + (c - L'0');
      // The cap keeps the product with the largest unit, a year in seconds, well within a long
      // long.
      if (number > 100000000) return std::nullopt;
      continue;
    }
    if (c == L'T') {
      if (inTime || number >= 0) return std::nullopt;
      inTime = true;
      continue;
    }
    if (number < 0) return std::nullopt;
    long long unit = 0;
    // M depends on the side of T it stands on: P1M is 2592000 seconds, PT1M is 60.
    if (!inTime && c == L'Y') unit = 365 * 86400LL;
    else if (!inTime && c == L'M') unit = 30 * 86400LL;
    else if (!inTime && c == L'D') unit = 86400;
    else if (inTime && c == L'H') unit = 3600;
    else if (inTime && c == L'M') unit = 60;
    else if (inTime && c == L'S') unit = 1;
    else return std::nullopt;
    total += number * unit;
    number = -1;
    any = true;
  }
  // Digits left without a unit, as in PT5, and text with no amount at all are refused.
  if (number >= 0 || !any) return std::nullopt;
  return total;
}

namespace {

std::string RunsFile() { return MachineRoot() + "/taskschd-runs.json"; }

// The record file is shared by every process of the machine; one writer at a time.
template <class F>
void WithRuns(bool write, F&& f) {
  // The lock sits on its own file because saving replaces the record file by rename; a lock on
  // that file would stay with the replaced one.
  int fd = open((RunsFile() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) flock(fd, write ? LOCK_EX : LOCK_SH);
  nlohmann::json runs = nlohmann::json::object();
  {
    std::ifstream in(RunsFile());
    if (in) {
      // Parsing runs without exceptions, and text that is not a JSON object counts as having no
      // records.
      runs = nlohmann::json::parse(in, nullptr, false);
      if (!runs.is_object()) runs = nlohmann::json::object();
    }
  }
  // The callback returns true when it changed something, so an unchanged set is not written back.
  if (f(runs) && write) {
    std::string temp = RunsFile() + ".tmp";
    {
      std::ofstream out(temp, std::ios::trunc);
      out << runs.dump(2);
    }
    std::rename(temp.c_str(), RunsFile().c_str());
  }
  // Closing the descriptor also releases the lock, so it must come after the rename.
  if (fd >= 0) close(fd);
}

// Folding the case gives one record per task, however the caller spells its path.
std::string RunKey(const std::wstring& taskPath) { return U8(FoldCase(taskPath)); }

}  // namespace

std::optional<RunRecord> LastRun(const std::wstring& taskPath) {
  std::optional<RunRecord> out;
  WithRuns(false, [&](nlohmann::json& runs) {
    auto it = runs.find(RunKey(taskPath));
    if (it != runs.end() && it->is_object())
      out = RunRecord{it->value("time", 0LL), it->value("result", static_cast<DWORD>(0x41303))};
    return false;
  });
  return out;
}

// Keeps one record per task, replacing the previous one. RunDueTasks relies on this to overwrite
// the time that RunScheduledTask has just recorded.
void RecordRun(const std::wstring& taskPath, const RunRecord& record) {
  WithRuns(true, [&](nlohmann::json& runs) {
    runs[RunKey(taskPath)] = {{"time", record.time}, {"result", record.result}};
    return true;
  });
}

void ForgetRun(const std::wstring& taskPath) {
  // erase returns the number of entries removed, so forgetting a task that never ran leaves the
  // file untouched.
  WithRuns(true, [&](nlohmann::json& runs) { return runs.erase(RunKey(taskPath)) > 0; });
}

}  // namespace winsim::taskschd
