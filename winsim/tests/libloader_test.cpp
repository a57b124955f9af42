// Libraries of ours mapped through LoadLibraryW: exports by name, load counts, and the statuses
// of what cannot be loaded.
#include "fresh_machine.h"
#include "winsim/machine.h"
#include "winsim/strings.h"
#include "winsim/windows.h"

#include <gtest/gtest.h>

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
      {L"RevorSDK.dll", ERROR_MOD_NOT_FOUND},  // bare names are not searched for
      {L"C:\\Temp", ERROR_MOD_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(c.name), nullptr) << winsim::ToUtf8(c.name);
    EXPECT_EQ(GetLastError(), c.status) << winsim::ToUtf8(c.name);
  }
}
