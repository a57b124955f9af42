// winsim-msicheck <package>: reads every table, row and summary property of a package the way
// the installer area does, in a process of its own. libmsi can crash on a damaged package;
// the area opens a package in its own process only after this reading ended well, so bad bytes
// end this helper and never the program that asked. The area reads in a copy of its own process
// instead while that has a single thread. Exit status 0: the package reads cleanly.
//
// winsim-msicheck --serve: the same reading for one package after another, asked for on the
// socket that is its standard input (see ServeReadings), each read in a fork of its own. It ends
// when its asker is gone or after a while without a request.
#include "msi/package_reader.h"

#include <csignal>
#include <initializer_list>
#include <string>

// In a build with the address sanitizer, a crash of the library on bad bytes and what it leaves
// allocated when it gives up are this helper's expected answer, not faults to report.
extern "C" int __lsan_is_turned_off() { return 1; }

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(s, SIG_DFL);
  if (std::string(argv[1]) == "--serve") {
    winsim::msi::ServeReadings(0, 30000);
    return 0;
  }
  return winsim::msi::ReadWholePackage(argv[1]) ? 0 : 1;
}
