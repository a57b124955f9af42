#include "commands.h"

#include "winsim/machine.h"
#include "winsim/shellapi.h"

#include <cstdio>

// One line per opened address or file: kind, verb, target, and the command that was started;
// one line per change announced to the shell: "notify", the event and the flags.
int ShellLogCommand(const Args& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "usage: winsim shell-log\n");
    return 2;
  }
  winsim::EnsureMachine();
  for (const auto& r : winsim::ShellExecuteLog()) {
    if (r.value("kind", "") == "notify") {
      char line[64];
      std::snprintf(line, sizeof line, "notify\t0x%08X\t0x%04X", r.value("event", 0u), r.value("flags", 0u));
      std::printf("%s\n", line);
      continue;
    }
    std::string line = r.value("kind", "") + "\t" + r.value("verb", "") + "\t" + r.value("target", "");
    if (r.contains("command")) line += "\t" + r.value("command", "");
    if (!r.value("parameters", "").empty() && !r.contains("command")) line += "\t" + r.value("parameters", "");
    std::printf("%s\n", line.c_str());
  }
  return 0;
}
