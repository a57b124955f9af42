// Libraries of ours mapped through LoadLibraryW: exports by name, load counts, and the statuses
// of what cannot be loaded.
#include "fresh_machine.h"
#include "winsim/machine.h"
#include "winsim/strings.h"
#include "winsim/windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using winsim::testing::FreshMachine;

namespace {

std::wstring PartnerLibrary(const char* name) {
  return L"Z:" + winsim::FromUtf8(std::string(WINSIM_PARTNER_DIR) + "/" + name);
}

}  // namespace

TEST(LibLoader, MapsALibraryAndFindsItsExportsByName) {
  FreshMachine machine;
  std::wstring path = PartnerLibrary("RevorSDK.dll");
  HMODULE module = LoadLibraryW(path.c_str());
  ASSERT_NE(module, nullptr) << GetLastError();
  EXPECT_EQ(LoadLibraryW(path.c_str()), module);  // one more load of the same library

  auto decline = reinterpret_cast<int (*)()>(GetProcAddress(module, "DeclineOffer"));
  ASSERT_NE(decline, nullptr);
  EXPECT_EQ(decline(), 0);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_NE(GetProcAddress(module, "DeclineOffer"), nullptr);  // still loaded once
  EXPECT_TRUE(FreeLibrary(module));
  SetLastError(0);
  EXPECT_FALSE(FreeLibrary(module));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(LibLoader, AVersionWithoutSomeExportsAnswersOnlyThoseItHas) {
  FreshMachine machine;
  HMODULE module = LoadLibraryW(PartnerLibrary("RevorSDK-partial.dll").c_str());
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(GetProcAddress(module, "AcceptOffer"), nullptr);
  EXPECT_EQ(GetProcAddress(module, "PresentOffer"), nullptr);
  EXPECT_NE(GetProcAddress(module, "WaitForFinish"), nullptr);
  FreeLibrary(module);
}

TEST(LibLoader, WhatCannotBeLoadedHasWindowsStatuses) {
  FreshMachine machine;
  CreateDirectoryW(L"C:\\Temp", nullptr);
  std::ofstream(machine.Host(L"C:\\Temp\\notes.dll")) << "not a library";
  struct Case {
    const wchar_t* name;
    DWORD status;
  } cases[] = {
      {L"C:\\Temp\\missing.dll", ERROR_MOD_NOT_FOUND},
      {L"C:\\Temp\\notes.dll", ERROR_BAD_EXE_FORMAT},
      {L"RevorSDK.dll", ERROR_MOD_NOT_FOUND},  // in no folder of the search
      {L"C:\\Temp", ERROR_MOD_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(c.name), nullptr) << winsim::ToUtf8(c.name);
    EXPECT_EQ(GetLastError(), c.status) << winsim::ToUtf8(c.name);
  }
}

namespace {

// A copy of the partner library under another name in the folder of the running program, the
// application's folder of the search; removed with the object.
class Planted {
 public:
  explicit Planted(const std::wstring& name) {
    wchar_t own[MAX_PATH * 4];
    GetModuleFileNameW(nullptr, own, MAX_PATH * 4);
    std::wstring folder(own);
    folder.resize(folder.find_last_of(L'\\'));
    host_ = *winsim::HostPath(folder + L"\\" + name);
    std::filesystem::copy_file(std::string(WINSIM_PARTNER_DIR) + "/RevorSDK.dll", host_,
                               std::filesystem::copy_options::overwrite_existing);
  }
  ~Planted() { std::filesystem::remove(host_); }

 private:
  std::string host_;
};

std::wstring FileNameOf(HMODULE module) {
  wchar_t name[MAX_PATH] = {};
  return GetModuleFileNameW(module, name, MAX_PATH) ? std::wstring(name) : std::wstring();
}

}  // namespace

// The system libraries that programs name, with the exports they look up, on the Windows that
// has them (LoadLibraryW, GetModuleHandleW and GetProcAddress; SetProcessDpiAwareness and
// SetProcessDPIAware: Windows 8.1 and Vista).
TEST(LibLoader, SystemLibrariesAndTheirExportsComeWithTheirWindows) {
  struct Case {
    int major, minor;
    const wchar_t* library;
    bool loadedAtStart;  // GetModuleHandleW finds it without a load
    const char* exportName;
    DWORD status;  // of the load (0: loaded), else of the look-up
  } cases[] = {
      {10, 0, L"Shcore.dll", false, "SetProcessDpiAwareness", 0},
      {10, 0, L"shcore", false, "GetProcessDpiAwareness", 0},  // ".dll" is added
      {6, 2, L"Shcore.dll", false, "SetProcessDpiAwareness", ERROR_PROC_NOT_FOUND},
      {6, 1, L"Shcore.dll", false, nullptr, ERROR_MOD_NOT_FOUND},
      {10, 0, L"User32.dll", true, "SetProcessDPIAware", 0},
      {6, 1, L"USER32", true, "SetProcessDPIAware", 0},
      {10, 0, L"KERNEL32.DLL", true, "SetDefaultDllDirectories", 0},
      {6, 1, L"kernel32.dll", true, "SetDefaultDllDirectories", ERROR_PROC_NOT_FOUND},
      {10, 0, L"winhttp.dll", false, nullptr, 0},
      {6, 0, L"bcrypt.dll", false, nullptr, 0},
      {5, 1, L"bcrypt.dll", false, nullptr, ERROR_MOD_NOT_FOUND},
  };
  for (const auto& c : cases) {
    FreshMachine machine(nlohmann::json{{"os", {{"major", c.major}, {"minor", c.minor}}}});
    std::string what = winsim::ToUtf8(c.library) + " on " + std::to_string(c.major) + "." + std::to_string(c.minor);
    if (c.loadedAtStart) {
      EXPECT_NE(GetModuleHandleW(c.library), nullptr) << what;
    }
    SetLastError(0);
    HMODULE module = LoadLibraryW(c.library);
    if (c.status == ERROR_MOD_NOT_FOUND) {
      EXPECT_EQ(module, nullptr) << what;
      EXPECT_EQ(GetLastError(), c.status) << what;
      continue;
    }
    ASSERT_NE(module, nullptr) << what << ": " << GetLastError();
    EXPECT_EQ(GetModuleHandleW(c.library), module) << what;
    std::wstring file = FileNameOf(module);
    EXPECT_EQ(file.rfind(L"C:\\Windows\\SysWOW64\\", 0) == 0 || file.rfind(L"C:\\Windows\\System32\\", 0) == 0, true)
        << what << ": " << winsim::ToUtf8(file);
    if (c.exportName) {
      SetLastError(0);
      FARPROC found = GetProcAddress(module, c.exportName);
      EXPECT_EQ(found == nullptr, c.status != 0) << what;
      if (!found) {
        EXPECT_EQ(GetLastError(), c.status) << what;
      }
    }
    EXPECT_TRUE(FreeLibrary(module)) << what;
  }
}

TEST(LibLoader, DpiAwarenessIsSetOnce) {
  PROCESS_DPI_AWARENESS now = PROCESS_PER_MONITOR_DPI_AWARE;
  ASSERT_EQ(GetProcessDpiAwareness(nullptr, &now), S_OK);
  EXPECT_EQ(now, PROCESS_DPI_UNAWARE);
  EXPECT_FALSE(IsProcessDPIAware());
  EXPECT_EQ(SetProcessDpiAwareness(static_cast<PROCESS_DPI_AWARENESS>(3)), E_INVALIDARG);
  EXPECT_EQ(SetProcessDpiAwareness(PROCESS_PER_MONITOR_DPI_AWARE), S_OK);
  EXPECT_EQ(SetProcessDpiAwareness(PROCESS_SYSTEM_DPI_AWARE), E_ACCESSDENIED);  // already set
  EXPECT_TRUE(SetProcessDPIAware());
  ASSERT_EQ(GetProcessDpiAwareness(GetCurrentProcess(), &now), S_OK);
  EXPECT_EQ(now, PROCESS_PER_MONITOR_DPI_AWARE);
  EXPECT_TRUE(IsProcessDPIAware());
  EXPECT_EQ(GetProcessDpiAwareness(nullptr, nullptr), E_INVALIDARG);
}

// "Dynamic-link library search order": a bare name is found among the known libraries first,
// then in the application's folder, then in the system folder; LOAD_LIBRARY_SEARCH_SYSTEM32 and
// SetDefaultDllDirectories narrow it to the system folder (LoadLibraryExA,
// SetDefaultDllDirectories; both from Windows 8 on, without the update that brought them to 7).
TEST(LibLoader, ABareNameGoesThroughTheSearchOrder) {
  FreshMachine machine;
  Planted own(L"T3jLibProbe.dll"), sameAsKnown(L"shell32.dll"), sameAsSystem(L"wininet.dll");

  HMODULE probe = LoadLibraryW(L"T3jLibProbe.dll");
  ASSERT_NE(probe, nullptr) << "the application's folder is searched: " << GetLastError();
  EXPECT_EQ(GetModuleHandleW(L"t3jlibprobe.dll"), probe);
  EXPECT_EQ(LoadLibraryW(L"T3jLibProbe"), probe) << "loaded already, by its name";
  EXPECT_NE(GetProcAddress(probe, "DeclineOffer"), nullptr);

  HMODULE shell = LoadLibraryW(L"shell32.dll");
  EXPECT_EQ(FileNameOf(shell).substr(0, 11), L"C:\\Windows\\") << "a known library, before any folder";
  HMODULE fromSystem = LoadLibraryExA("WININET.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(fromSystem, nullptr);
  EXPECT_EQ(FileNameOf(fromSystem).substr(0, 11), L"C:\\Windows\\");
  EXPECT_EQ(GetProcAddress(fromSystem, "DeclineOffer"), nullptr);
  EXPECT_EQ(LoadLibraryW(L"wininet.dll"), fromSystem) << "a loaded library of that name is taken, wherever it is";
  EXPECT_TRUE(FreeLibrary(fromSystem));
  EXPECT_TRUE(FreeLibrary(fromSystem));
  HMODULE planted = LoadLibraryW(L"wininet.dll");
  EXPECT_NE(GetProcAddress(planted, "DeclineOffer"), nullptr) << "the application's folder comes before the system's";
  SetLastError(0);
  EXPECT_EQ(LoadLibraryExA("T3jOther.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  for (HMODULE m : {probe, probe, shell, planted}) EXPECT_TRUE(FreeLibrary(m));

  SetLastError(0);
  EXPECT_FALSE(SetDefaultDllDirectories(0x8000));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ASSERT_TRUE(SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32));
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(L"T3jLibProbe.dll"), nullptr) << "the system folder only";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  HMODULE inet = LoadLibraryW(L"wininet.dll");
  EXPECT_EQ(GetProcAddress(inet, "DeclineOffer"), nullptr) << "the system's own";
  FreeLibrary(inet);
  ASSERT_TRUE(SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
  HMODULE again = LoadLibraryW(L"T3jLibProbe.dll");
  EXPECT_NE(again, nullptr) << "the application's folder is one of the default ones";
  FreeLibrary(again);
}

TEST(LibLoader, TheSearchFlagsAreRefusedWhereWindowsLacksThem) {
  FreshMachine machine(nlohmann::json{{"os", {{"major", 6}, {"minor", 1}}}});
  SetLastError(0);
  EXPECT_EQ(LoadLibraryExA("winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
