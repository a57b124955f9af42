// Host libraries loaded at the first call of one of their functions: a program that has not
// called one yet has not loaded it, and one the host lacks ends the program as the loader would.
#include "process_support.h"

using namespace winsim::testing;

TEST(LazyLibraries, EachIsLoadedAtItsFirstCall) {
  FreshMachine machine;
  InstallChild();
  ASSERT_EQ(RunToEnd(L"C:\\Tools\\child.exe libraries C:\\Tools\\seen.txt"), 0u);
  EXPECT_EQ(ReadWindowsFile(L"C:\\Tools\\seen.txt"),
            L"start: \nmsi: libmsi.so.0\ncurl: libmsi.so.0 libcurl.so.4\n"
            L"page: libmsi.so.0 libcurl.so.4 libcairo.so.2 libpango-1.0.so.0 librsvg-2.so.2\n");
}

TEST(LazyLibraries, OneTheHostLacksEndsTheProgramAsAMissingLibraryAtItsStartWould) {
  FreshMachine machine;
  InstallChild();
  EXPECT_EQ(RunToEnd(L"C:\\Tools\\child.exe absentlibrary"), 127u);
}
