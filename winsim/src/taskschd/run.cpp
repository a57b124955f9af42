// The scheduler's side: listing the machine's tasks, starting a task's actions, and finding
// what fell due.
#include "winsim/taskschd.h"

#include "taskschd/store.h"
#include "winsim/machine.h"
#include "winsim/process.h"
#include "winsim/strings.h"
#include "winsim/windows.h"

#include <algorithm>
#include <ctime>

namespace winsim {

namespace {

using namespace winsim::taskschd;

void Walk(const std::wstring& folder, std::vector<std::wstring>& out) {
  for (const auto& t : Tasks(folder)) out.push_back(folder == L"\\" ? L"\\" + t : folder + L"\\" + t);
  for (const auto& f : SubFolders(folder)) Walk(folder == L"\\" ? L"\\" + f : folder + L"\\" + f, out);
}

std::wstring UtcText(long long t) {
  time_t at = static_cast<time_t>(t);
  std::tm tm = {};
  gmtime_r(&at, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return FromUtf8(buf);
}

// The groups the machine's interactive user belongs to.
bool UserInGroup(const std::wstring& group) {
  const std::wstring g = FoldCase(group);
  for (const wchar_t* member : {L"S-1-5-4", L"S-1-5-32-545", L"S-1-1-0", L"S-1-5-11"})
    if (g == FoldCase(member)) return true;
  if (g == FoldCase(L"S-1-5-32-544")) return MachineFact("/user/elevated", true).get<bool>();
  return false;
}

bool IsMachineUser(const std::wstring& user) {
  std::wstring u = FoldCase(user);
  std::wstring name = FoldCase(UserName());
  if (u == name || u == FoldCase(UserSid())) return true;
  size_t slash = u.find(L'\\');
  return slash != std::wstring::npos && u.substr(slash + 1) == name;
}

// Who runs the task: an interactive token is the logged-on user's; a task of another user, or of
// a group the user is not in, does not start while only this user is logged on.
bool PrincipalCanRun(const Definition& d, std::string* error) {
  if (!d.userId.empty() && !IsMachineUser(d.userId) && FoldCase(d.userId) != FoldCase(L"S-1-5-18") &&
      FoldCase(d.userId) != FoldCase(L"SYSTEM")) {
    if (error) *error = "the task's user " + ToUtf8(d.userId) + " is not logged on";
    return false;
  }
  if (!d.groupId.empty() && !UserInGroup(d.groupId)) {
    if (error) *error = "the logged-on user is not a member of " + ToUtf8(d.groupId);
    return false;
  }
  return true;
}

std::wstring Expand(const std::wstring& text) {
  if (text.empty()) return text;
  DWORD size = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  if (size == 0) return text;
  std::wstring out(size, L'\0');
  DWORD got = ExpandEnvironmentStringsW(text.c_str(), out.data(), size);
  if (got == 0 || got > size) return text;
  out.resize(got - 1);
  return out;
}

// The latest time at or before `now` at which one of the task's triggers fires; nullopt when none.
std::optional<long long> LatestFiring(const Definition& d, long long now) {
  std::optional<long long> latest;
  for (const auto& t : d.triggers) {
    if (!t->enabled) continue;
    auto start = ParseBoundary(t->startBoundary);
    if (!start || *start > now) continue;
    const long long period = 86400LL * std::max(1, t->daysInterval);
    long long day = *start + ((now - *start) / period) * period;
    long long fire = day;
    // Repetitions of the latest day, up to the end of their duration.
    auto interval = ParseDuration(t->interval);
    if (interval && *interval > 0) {
      auto duration = ParseDuration(t->duration);
      long long within = duration ? std::min(now - day, *duration) : now - day;
      fire = day + (within / *interval) * *interval;
    }
    if (!latest || fire > *latest) latest = fire;
  }
  return latest;
}

}  // namespace

std::vector<ScheduledTask> ScheduledTasks() {
  std::vector<std::wstring> paths;
  if (FolderExists(L"\\")) Walk(L"\\", paths);
  std::vector<ScheduledTask> out;
  for (const auto& path : paths) {
    auto d = ReadTask(path);
    if (!d) continue;
    ScheduledTask t;
    t.path = path;
    t.author = d->author;
    t.description = d->description;
    t.version = d->version;
    t.logonType = d->logonType;
    t.userId = d->userId;
    t.groupId = d->groupId;
    t.runLevel = d->runLevel;
    t.enabled = d->enabled;
    t.startWhenAvailable = d->startWhenAvailable;
    t.runOnlyIfNetworkAvailable = d->runOnlyIfNetworkAvailable;
    for (const auto& tr : d->triggers)
      t.triggers.push_back({L"Calendar", tr->startBoundary, tr->daysInterval, tr->interval, tr->duration});
    for (const auto& a : d->actions) t.actions.push_back({a->path, a->arguments, a->workingDirectory});
    if (auto run = LastRun(path)) {
      t.lastRunTime = UtcText(run->time);
      t.lastRunResult = run->result;
    }
    out.push_back(std::move(t));
  }
  return out;
}

bool RunScheduledTask(const std::wstring& path, DWORD* exitCode, std::string* error) {
  auto full = JoinTaskPath(L"\\", path);
  if (!full || !TaskExists(*full)) {
    if (error) *error = "no task " + ToUtf8(path);
    return false;
  }
  const std::wstring stored = StoredPath(*full);
  auto d = ReadTask(stored);
  if (!d) {
    if (error) *error = "the task " + ToUtf8(stored) + " cannot be read";
    return false;
  }
  if (!d->enabled) {
    if (error) *error = "the task " + ToUtf8(stored) + " is disabled";
    return false;
  }
  if (!PrincipalCanRun(*d, error)) return false;
  if (d->actions.empty()) {
    if (error) *error = "the task " + ToUtf8(stored) + " has no action";
    return false;
  }
  // The scheduler starts actions with the user's own environment, not the caller's, and in
  // System32 unless the action names a folder.
  std::wstring environment = MachineEnvironmentBlock();
  DWORD code = 0;
  for (const auto& a : d->actions) {
    std::wstring program = Expand(a->path);
    std::wstring line = (program.find(L' ') != std::wstring::npos && program.front() != L'"')
                            ? L"\"" + program + L"\""
                            : program;
    if (!a->arguments.empty()) line += L" " + Expand(a->arguments);
    std::wstring folder = a->workingDirectory.empty() ? SystemDirectory() : Expand(a->workingDirectory);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        environment.data(), folder.c_str(), &si, &pi)) {
      code = HRESULT_FROM_WIN32(GetLastError());
      RecordRun(stored, RunRecord{static_cast<long long>(time(nullptr)), code});
      if (error) *error = "the action " + ToUtf8(line) + " did not start (" + std::to_string(GetLastError()) + ")";
      return false;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  RecordRun(stored, RunRecord{static_cast<long long>(time(nullptr)), code});
  if (exitCode) *exitCode = code;
  return true;
}

std::vector<std::wstring> RunDueTasks(long long nowUtc) {
  std::vector<std::wstring> ran;
  for (const auto& task : ScheduledTasks()) {
    auto d = ReadTask(task.path);
    if (!d || !d->enabled) continue;
    auto fire = LatestFiring(*d, nowUtc);
    if (!fire) continue;
    auto last = LastRun(task.path);
    // A firing missed while the machine was off runs later only when the task asks for it.
    if (last && last->time >= *fire) continue;
    if (!d->startWhenAvailable && nowUtc - *fire > 60) continue;
    DWORD code = 0;
    if (RunScheduledTask(task.path, &code, nullptr)) ran.push_back(task.path);
    // The run counts from the time it was due, so a played clock stays consistent.
    RecordRun(task.path, RunRecord{std::max(nowUtc, *fire), LastRun(task.path) ? LastRun(task.path)->result : code});
  }
  return ran;
}

}  // namespace winsim
