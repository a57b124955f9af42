// winsim: creates and inspects simulated machines with the conventions of the Windows tools.
#include "commands.h"

#include "winsim/machine.h"

#include <cstdio>
#include <map>

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: winsim <command> [arguments]\n"
               "  init [--force]             make the machine of $WINSIM_ROOT (default ~/.local/share/winsim/default)\n"
               "  show                       the machine's facts, drives and registry roots\n"
               "  services                   the services the machine declares and their states\n"
               "  reg query|add|delete ...   the registry, with reg.exe's syntax\n"
               "  run [--code] \"<cmdline>\"   start a Windows command line in the machine and wait\n"
               "  reboot                     end the machine's processes, then carry out what was left for the next start\n"
               "  acl <path>                 the access list the machine keeps for a file\n"
               "  trust add-root <file>      trust a root certificate (PEM or DER), as certutil -addstore Root\n"
               "  products                   installed products with their versions and features\n"
               "  shell-log                  what ShellExecute opened: addresses and files\n"
               "  eventlog                   the records of the Application event log\n"
               "  ui <request> ...           look at and drive the windows of the machine's processes\n"
               "  tray [list|restart]        the tray icons; restart plays a restart of the taskbar\n"
               "  kit render|select ...      a page rendered to PNG, or its elements that match\n"
               "  tasks [run NAME|run-due]   scheduled tasks; run one as the scheduler would, or what is due\n"
               "  cred add|list ...          the user's Credential Manager, as cmdkey\n"
               "  com call {CLSID} METHOD [ARG]...  create a local server's class and call its methods\n");
}

}  // namespace

int main(int argc, char** argv) {
  winsim::SetImageBitness(64);
  if (argc < 2) {
    Usage();
    return 2;
  }
  static const std::map<std::string, int (*)(const Args&)> commands = {
      {"init", InitCommand}, {"show", ShowCommand}, {"reg", RegCommand}, {"run", RunCommand},
      {"reboot", RebootCommand}, {"acl", AclCommand}, {"products", ProductsCommand},
      {"trust", TrustCommand}, {"shell-log", ShellLogCommand}, {"eventlog", EventLogCommand}, {"ui", UiCommand},
      {"tray", TrayCommand}, {"kit", KitCommand}, {"services", ServicesCommand}, {"tasks", TasksCommand},
      {"cred", CredCommand}, {"com", ComCommand}};
  auto it = commands.find(argv[1]);
  if (it == commands.end()) {
    Usage();
    return 2;
  }
  Args args(argv + 2, argv + argc);
  return it->second(args);
}
