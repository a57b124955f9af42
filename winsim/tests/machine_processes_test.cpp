#include "fresh_machine.h"
#include "winsim/errors.h"
#include "winsim/files.h"
#include "winsim/handles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using winsim::testing::FreshMachine;

namespace {

// One look at the machine's processes: a delete asks them who holds the file.
void Look() {
  const wchar_t* path = L"C:\\ProgramData\\probe.txt";
  HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);
  EXPECT_TRUE(DeleteFileW(path)) << GetLastError();
}

}  // namespace

// The machine's record of the host processes it has looked at is a file its user can cut short
// or fill with anything (a full disk does the first): a look then rebuilds the record and goes
// on, it never reads past the file's end.
TEST(MachineProcesses, ACursorCutShortOrDamagedUnderTheLooksIsRebuilt) {
  FreshMachine m;
  Look();
  const std::string cursor = m.Root() + "/.proc/running/cursor";
  struct stat st;
  ASSERT_EQ(stat(cursor.c_str(), &st), 0);

  for (const char* damage : {"", "boot x\nlast 1\n", "last -5\nwatch 1\n\n", "\xff\xfe garbage"}) {
    SCOPED_TRACE(damage);
    std::atomic<bool> stop{false};
    std::thread cutter([&] {
      while (!stop) {
        const int fd = open(cursor.c_str(), O_WRONLY | O_TRUNC);
        if (fd >= 0) {
          (void)!write(fd, damage, std::char_traits<char>::length(damage));
          close(fd);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    for (int i = 0; i < 150; ++i) Look();
    stop = true;
    cutter.join();
  }
  // Left alone, the next look writes a whole record again.
  Look();
  ASSERT_EQ(stat(cursor.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
}
