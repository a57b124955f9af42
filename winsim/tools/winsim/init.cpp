#include "commands.h"

#include "internal/host.h"
#include "winsim/machine.h"
#include "winsim/strings.h"

#include <cstdio>

int InitCommand(const Args& args) {
  bool force = false;
  for (const auto& a : args) {
    if (a == "--force") force = true;
  }
  winsim::EnsureMachine();
  winsim::detail::InstallSystemTools(force || true);
  std::printf("machine: %s\n", winsim::MachineRoot().c_str());
  return 0;
}

int ShowCommand(const Args&) {
  winsim::EnsureMachine();
  auto facts = winsim::MachineFacts();
  auto os = facts["os"];
  std::printf("Machine   %s\n", winsim::MachineRoot().c_str());
  std::printf("Windows   %s %d.%d build %d, %s\n", os.value("display_name", std::string()).c_str(),
              os.value("major", 0), os.value("minor", 0), os.value("build", 0),
              os.value("is64", true) ? "64-bit" : "32-bit");
  std::printf("User      %s (%s)%s\n", facts["user"].value("name", std::string()).c_str(),
              facts["user"].value("sid", std::string()).c_str(),
              facts["user"].value("elevated", true) ? ", elevated" : "");
  std::printf("Locale    user %d, system %d\n", facts["locale"].value("user", 0), facts["locale"].value("system", 0));
  std::printf("Drives\n");
  for (const auto& d : winsim::MachineDrives()) {
    static const char* kTypes[] = {"unknown", "no root", "removable", "fixed", "remote", "cdrom", "ramdisk"};
    std::printf("  %lc:\\  %-9s %s\n", static_cast<wint_t>(d.letter), d.type < 7 ? kTypes[d.type] : "unknown",
                d.host.c_str());
  }
  return 0;
}
