// The hook that loads the installer's delay-loaded system libraries from the system folder only.
#include "DelayLoadHook.h"

#include "fresh_machine.h"

#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <string>

using winsim::testing::FreshMachine;

namespace {

FARPROC Notify(unsigned notify, const char* library) {
  DelayLoadInfo info{};
  info.cb = sizeof info;
  info.szDll = library;
  return VeldInstaller::DelayLoadHook(notify, &info);
}

std::wstring FileNameOf(HMODULE module) {
  wchar_t name[MAX_PATH] = {};
  return GetModuleFileNameW(module, name, MAX_PATH) ? std::wstring(name) : std::wstring();
}

}  // namespace

TEST(DelayLoadHook, LoadsFromTheSystemFolderAndNarrowsTheSearchOnce) {
  {
    // Vista has neither SetDefaultDllDirectories nor the search flags: the loader's own load goes on.
    FreshMachine vista(nlohmann::json{{"os", {{"major", 6}, {"minor", 0}}}});
    EXPECT_EQ(Notify(dliNotePreLoadLibrary, "WINHTTP.dll"), nullptr);
  }
  FreshMachine machine;
  // A library in the current folder, which the standard search order reaches.
  ASSERT_TRUE(CreateDirectoryW(L"C:\\Work", nullptr));
  winsim::testing::CopyIntoMachine(std::string(WINSIM_PARTNER_DIR) + "/RevorSDK.dll", L"C:\\Work\\T3jHere.dll");
  ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\Work"));
  HMODULE here = LoadLibraryW(L"T3jHere.dll");
  ASSERT_NE(here, nullptr);
  FreeLibrary(here);

  for (unsigned other : {dliStartProcessing, dliNotePreGetProcAddress, dliFailLoadLib, dliNoteEndProcessing})
    EXPECT_EQ(Notify(other, "WINHTTP.dll"), nullptr) << other;
  HMODULE winhttp = reinterpret_cast<HMODULE>(Notify(dliNotePreLoadLibrary, "WINHTTP.dll"));
  ASSERT_NE(winhttp, nullptr);
  EXPECT_EQ(FileNameOf(winhttp).rfind(L"C:\\Windows\\", 0), 0u);
  EXPECT_EQ(Notify(dliNotePreLoadLibrary, "T3jHere.dll"), nullptr) << "not in the system folder";
  EXPECT_EQ(LoadLibraryW(L"T3jHere.dll"), nullptr) << "the process searches the system folder only";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(Notify(dliNotePreLoadLibrary, "COMCTL32.dll"), reinterpret_cast<FARPROC>(LoadLibraryW(L"comctl32.dll")));
  // Later tests of this program search as before.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}
