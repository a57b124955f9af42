#include "commands.h"

#include "winsim/eventlog.h"
#include "winsim/machine.h"
#include "winsim/strings.h"

#include <cstdio>

// One line per record of the Application log: number, time, type, source, category, event id,
// process, then its strings separated by tabs.
int EventLogCommand(const Args& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "usage: winsim eventlog\n");
    return 2;
  }
  winsim::EnsureMachine();
  for (const auto& r : winsim::EventLogRecords()) {
    const char* type = r.type == EVENTLOG_ERROR_TYPE         ? "Error"
                       : r.type == EVENTLOG_WARNING_TYPE     ? "Warning"
                       : r.type == EVENTLOG_INFORMATION_TYPE ? "Information"
                                                             : "Success";
    std::string line = std::to_string(r.recordNumber) + "\t" + r.time + "\t" + type + "\t" +
                       winsim::ToUtf8(r.source) + "\t" + std::to_string(r.category) + "\t" +
                       std::to_string(r.eventId) + "\t" + std::to_string(r.processId);
    for (const auto& s : r.strings) line += "\t" + winsim::ToUtf8(s);
    std::printf("%s\n", line.c_str());
  }
  return 0;
}
