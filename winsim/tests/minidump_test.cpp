// The minidump's module list, read as the format lays it out.
#include "fresh_machine.h"

#include "winsim/crash.h"
#include "winsim/strings.h"
#include "winsim/windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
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
