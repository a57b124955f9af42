// The minidump's module list, read as the format lays it out.
#include "fresh_machine.h"

#include "winsim/crash.h"
#include "winsim/strings.h"
#include "winsim/windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using winsim::testing::FreshMachine;

namespace {

uint32_t U32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// The names of the module list stream (type 4): its count, then 108-byte entries whose name is a
// MINIDUMP_STRING (a 32-bit length in bytes, then UTF-16).
std::vector<std::wstring> ModuleNames(const std::string& dump) {
  std::vector<std::wstring> names;
  uint32_t streams = U32(dump, 8), directory = U32(dump, 12);
  for (uint32_t i = 0; i < streams; ++i) {
    size_t entry = directory + i * 12;
    if (U32(dump, entry) != 4) continue;
    uint32_t list = U32(dump, entry + 8), count = U32(dump, list);
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t nameRva = U32(dump, list + 4 + k * 108 + 20);
      uint32_t bytes = U32(dump, nameRva);
      std::wstring name;
      for (uint32_t j = 0; j + 1 < bytes && nameRva + 4 + j + 1 < dump.size(); j += 2)
        name += static_cast<wchar_t>(static_cast<unsigned char>(dump[nameRva + 4 + j]) |
                                     (static_cast<unsigned char>(dump[nameRva + 5 + j]) << 8));
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace

// A file mapped from a drive of the machine is named by that drive however deep its host folder
// lies, and every name is kept whole (MINIDUMP_MODULE's name is a counted MINIDUMP_STRING).
TEST(MiniDump, ModulesAreNamedByTheirDriveAndKeptWhole) {
  std::string deep = "drive_d";
  for (int i = 0; i < 30; ++i) deep += "/a-folder-of-a-deep-drive";
  nlohmann::json drives = nlohmann::json::array({{{"letter", "C"}, {"host", "drive_c"}},
                                                 {{"letter", "D"}, {"host", deep}},
                                                 {{"letter", "Z"}, {"host", "/"}}});
  FreshMachine m(nlohmann::json{{"drives", drives}});
  std::filesystem::create_directories(m.Root() + "/" + deep + "/lib");
  std::filesystem::copy_file(std::string(WINSIM_PARTNER_DIR) + "/RevorSDK.dll", m.Root() + "/" + deep + "/lib/RevorSDK.dll");
  HMODULE library = LoadLibraryW(L"D:\\lib\\RevorSDK.dll");
  ASSERT_NE(library, nullptr) << GetLastError();

  HANDLE file = CreateFileW(L"C:\\modules.dmp", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, nullptr, nullptr, nullptr));
  CloseHandle(file);
  FreeLibrary(library);
  std::ifstream in(m.Host(L"C:\\modules.dmp"), std::ios::binary);
  std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(dump.substr(0, 4), "MDMP");

  std::vector<std::wstring> names = ModuleNames(dump);
  wchar_t own[4096] = {};
  GetModuleFileNameW(nullptr, own, 4096);
  bool library_named = false, image_named = false;
  for (const auto& name : names) {
    library_named |= name == L"D:\\lib\\RevorSDK.dll";
    image_named |= name == own;
  }
  std::string all;
  for (const auto& name : names) all += winsim::ToUtf8(name) + "\n";
  EXPECT_TRUE(library_named) << all;
  EXPECT_TRUE(image_named) << winsim::ToUtf8(own) << "\n" << all;
}

namespace {

// The location (size, rva) of the first stream of a type; {0, 0} when the dump has none.
std::pair<uint32_t, uint32_t> Stream(const std::string& dump, uint32_t type) {
  uint32_t streams = U32(dump, 8), directory = U32(dump, 12);
  for (uint32_t i = 0; i < streams; ++i)
    if (U32(dump, directory + i * 12) == type) return {U32(dump, directory + i * 12 + 4), U32(dump, directory + i * 12 + 8)};
  return {0, 0};
}

}  // namespace

// The dump lists every thread of the process with its context and stack, the writing thread's
// first, and names the process (MINIDUMP_MISC_INFO); the other threads go on afterwards.
TEST(MiniDump, EveryThreadWithItsStackAndTheProcessId) {
  FreshMachine m;
  std::atomic<bool> stop{false};
  std::atomic<int> turns{0};
  std::atomic<DWORD> workerId{0};
  std::thread worker([&] {
    workerId = GetCurrentThreadId();
    while (!stop) {
      ++turns;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (!workerId) std::this_thread::yield();

  HANDLE file = CreateFileW(L"C:\\threads.dmp", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, nullptr, nullptr, nullptr));
  CloseHandle(file);
  const int before = turns;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(turns.load(), before) << "the worker goes on after the dump";
  stop = true;
  worker.join();

  std::ifstream in(m.Host(L"C:\\threads.dmp"), std::ios::binary);
  std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(dump.substr(0, 4), "MDMP");
  const auto misc = Stream(dump, 15);
  ASSERT_GE(misc.first, 12u);
  EXPECT_EQ(U32(dump, misc.second + 4) & 1u, 1u);  // MINIDUMP_MISC1_PROCESS_ID
  EXPECT_EQ(U32(dump, misc.second + 8), GetCurrentProcessId());

  const auto list = Stream(dump, 3);
  ASSERT_GT(list.first, 0u);
  const uint32_t count = U32(dump, list.second);
  ASSERT_GE(count, 2u);
  bool sawWorker = false;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = list.second + 4 + i * 48;
    const uint32_t tid = U32(dump, entry);
    if (i == 0) {
      EXPECT_EQ(tid, GetCurrentThreadId());
    }
    sawWorker |= tid == workerId;
    EXPECT_GT(U32(dump, entry + 32), 0u) << "stack bytes of thread " << tid;
    EXPECT_GT(U32(dump, entry + 40), 0u) << "context of thread " << tid;
  }
  EXPECT_TRUE(sawWorker);
}
