// Host libraries loaded at the first call of one of their functions: a program that has not
// called one yet has not loaded it, and one the host lacks ends the program as the loader would.
#include "process_support.h"

#include "internal/lazy_library.h"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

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

namespace {

// Whether the process has mapped a file of that path.
bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
  return false;
}

}  // namespace

// The loader loads one library at a time: the first call of a function of a library that is in
// already must not wait for another library that a thread is loading meanwhile.
TEST(LazyLibraries, AFirstCallIntoALoadedLibraryDoesNotWaitForAnotherLibrarysLoad) {
  static winsim::detail::LazyLibrary quick(WINSIM_QUICK_LOAD_LIBRARY);
  static winsim::detail::LazySymbol answer(quick, "winsim_quick_answer");
  static winsim::detail::LazyLibrary slow(WINSIM_SLOW_LOAD_LIBRARY);
  ASSERT_TRUE(answer.List());
  quick.Load();
  std::thread loader([] { EXPECT_NE(slow.Function("winsim_slow_answer"), nullptr); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Mapped(WINSIM_SLOW_LOAD_LIBRARY) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(Mapped(WINSIM_SLOW_LOAD_LIBRARY));
  // The slow library's initialiser runs for half a second from here.
  const auto start = std::chrono::steady_clock::now();
  const auto call = reinterpret_cast<int (*)()>(answer.Address());
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(call(), 42);
  EXPECT_LT(waited, 250) << "ms for the first call";
  loader.join();
}
