/*
 * Prints the machine's scheduled tasks, runs one by its path, or runs those due at a given moment.
 * The machine is ensured first, then the first word picks the branch, with listing as the default.
 * Times travel as UTC seconds since 1970, and a negative value marks a bad one. The exit code is 0
 * when the request was carried out, 1 when a named task could not be run and 2 for bad usage.
 */
#include "commands.h"

#include "winsim/machine.h"
#include "winsim/strings.h"
#include "winsim/taskschd.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace {

// Any number without a case, 0 included, reads as "None".
const char* LogonText(int type) {
  switch (type) {
    case 1: return "Password";
    case 2: return "S4U";
    case 3: return "Interactive token";
    case 4: return "Group";
    case 5: return "Service account";
    case 6: return "Interactive token or password";
    default: return "None";
  }
}

void List() {
  auto tasks = winsim::ScheduledTasks();
  if (tasks.empty()) std::printf("no tasks\n");
  for (const auto& t : tasks) {
    std::printf("%s\n", winsim::ToUtf8(t.path).c_str());
    std::printf("  Author: %s\n", winsim::ToUtf8(t.author).c_str());
    if (!t.description.empty()) std::printf("  Description: %s\n", winsim::ToUtf8(t.description).c_str());
    if (!t.version.empty()) std::printf("  Version: %s\n", winsim::ToUtf8(t.version).c_str());
    // The user wins when both ids are set. "(group)" appears only when the group id is the one
    // being shown, and with neither set the name is blank.
    std::printf("  Run as: %s%s, logon %s, run level %s\n", winsim::ToUtf8(t.userId.empty() ? t.groupId : t.userId).c_str(),
                t.userId.empty() && !t.groupId.empty() ? " (group)" : "", LogonText(t.logonType),
                t.runLevel == 1 ? "highest" : "least privilege");
    std::printf("  Settings: %s, start when available %s, only with a network %s\n",
                t.enabled ? "enabled" : "disabled", t.startWhenAvailable ? "yes" : "no",
                t.runOnlyIfNetworkAvailable ? "yes" : "no");
    for (const auto& tr : t.triggers) {
      std::printf("  Trigger: daily every %d day(s) from %s", tr.daysInterval,
                  winsim::ToUtf8(tr.startBoundary).c_str());
      // An empty duration means repetition without end: interval PT1H alone prints ", repeat every
      // PT1H for ever". The converted strings are temporaries that live until the printf call
      // ends, so their c_str() pointers are valid there.
      if (!tr.repetitionInterval.empty())
        std::printf(", repeat every %s for %s", winsim::ToUtf8(tr.repetitionInterval).c_str(),
                    tr.repetitionDuration.empty() ? "ever" : winsim::ToUtf8(tr.repetitionDuration).c_str());
      std::printf("\n");
    }
    for (const auto& a : t.actions) {
      std::printf("  Action: %s %s\n", winsim::ToUtf8(a.command).c_str(), winsim::ToUtf8(a.arguments).c_str());
      if (!a.workingDirectory.empty()) std::printf("    in %s\n", winsim::ToUtf8(a.workingDirectory).c_str());
    }
    // An empty time is what marks a task as never run; its result is then not shown.
    if (t.lastRunTime.empty()) std::printf("  Last run: never\n");
    else std::printf("  Last run: %s, result %u\n", winsim::ToUtf8(t.lastRunTime).c_str(), t.lastRunResult);
  }
}

// "YYYY-MM-DDTHH:MM:SSZ" as seconds since 1970, or -1.
long long ParseUtc(const std::string& text) {
  int y, mo, d, h, mi, s;
  // All six numbers must convert. A bare date such as 2024-03-05 fills three and gives -1.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &y, &mo, &d, &h, &mi, &s) != 6) return -1;
  std::tm tm = {};
  // std::tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return static_cast<long long>(timegm(&tm));
}

}  // namespace

// winsim tasks [list] | run "<\folder\task>" | run-due [--at YYYY-MM-DDTHH:MM:SSZ]
int TasksCommand(const Args& args) {
  winsim::EnsureMachine();
  if (args.empty() || args[0] == "list") {
    List();
    return 0;
  }
  if (args[0] == "run" && args.size() == 2) {
    DWORD code = 0;
    std::string error;
    if (!winsim::RunScheduledTask(winsim::FromUtf8(args[1]), &code, &error)) {
      std::fprintf(stderr, "winsim tasks run: %s\n", error.c_str());
      return 1;
    }
    // The task's own exit code is just printed; a nonzero one still leaves this command returning
    // 0.
    std::printf("%s exited with %u\n", args[1].c_str(), code);
    return 0;
  }
  if (args[0] == "run-due") {
    long long now = static_cast<long long>(time(nullptr));
    // A malformed time and a wrong number of words both end up negative, so the one check below
    // covers them.
    if (args.size() == 3 && args[1] == "--at") now = ParseUtc(args[2]);
    else if (args.size() != 1) now = -1;
    if (now < 0) {
      std::fprintf(stderr, "usage: winsim tasks run-due [--at YYYY-MM-DDTHH:MM:SSZ]\n");
      return 2;
    }
    auto ran = winsim::RunDueTasks(now);
    if (ran.empty()) std::printf("nothing due\n");
    for (const auto& path : ran) std::printf("ran %s\n", winsim::ToUtf8(path).c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: winsim tasks [list] | run \"<\\folder\\task>\" | run-due [--at <UTC time>]\n");
  return 2;
}
