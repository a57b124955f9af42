// WinCommon::Registry against the machine's registry: views, reads, writes and tree deletion.
#include "Registry.h"

#include "fresh_machine.h"

#include <winsim/machine.h>
#include <winsim/windows.h>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include <functional>

using WinCommon::Registry;
using winsim::testing::FreshMachine;

namespace {

const std::wstring kKey = L"Software\\Tarn Test";

void SetRaw(HKEY root, const std::wstring& key, const wchar_t* name, DWORD type, const void* data, DWORD size,
            REGSAM view = 0) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(k);
}

// The status a call throws, 0 when it returns.
DWORD ThrownCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const WinCommon::WinException& e) {
    const DWORD* code = boost::get_error_info<WinCommon::win_error_>(e);
    return code ? *code : ~0u;
  }
  return 0;
}

struct ThirtyTwoBitImage {
  ThirtyTwoBitImage() { winsim::SetImageBitness(32); }
  ~ThirtyTwoBitImage() { winsim::SetImageBitness(64); }
};

}  // namespace

TEST(Registry, ExistenceChecks) {
  FreshMachine m;
  EXPECT_FALSE(Registry::KeyExists(HKEY_CURRENT_USER, kKey));
  EXPECT_EQ(ThrownCode([] { Registry::ValueExist(HKEY_CURRENT_USER, kKey, L"v"); }), DWORD(ERROR_FILE_NOT_FOUND));
  Registry::SaveString(HKEY_CURRENT_USER, kKey, L"v", L"x");
  EXPECT_TRUE(Registry::KeyExists(HKEY_CURRENT_USER, kKey));
  EXPECT_TRUE(Registry::ValueExist(HKEY_CURRENT_USER, kKey, L"V"));
  EXPECT_FALSE(Registry::ValueExist(HKEY_CURRENT_USER, kKey, L"other"));
  ASSERT_EQ(winsim::DenyRegistryKey(HKEY_CURRENT_USER, kKey, WINSIM_DENY_READ), ERROR_SUCCESS);
  EXPECT_EQ(ThrownCode([] { Registry::KeyExists(HKEY_CURRENT_USER, kKey); }), DWORD(ERROR_ACCESS_DENIED));
}

TEST(Registry, LoadIntReadsAtMostFourBytes) {
  FreshMachine m;
  const uint64_t q = 7;
  const uint16_t w = 0x1234;
  const DWORD d = 42;
  SetRaw(HKEY_CURRENT_USER, kKey, L"q", REG_QWORD, &q, 8);
  SetRaw(HKEY_CURRENT_USER, kKey, L"w", REG_BINARY, &w, 2);
  SetRaw(HKEY_CURRENT_USER, kKey, L"d", REG_DWORD, &d, 4);
  int out = 0x7F7F7F7F;
  EXPECT_EQ(ThrownCode([&] { Registry::LoadInt(HKEY_CURRENT_USER, kKey.c_str(), L"q", out); }), DWORD(ERROR_MORE_DATA));
  Registry::LoadInt(HKEY_CURRENT_USER, kKey.c_str(), L"w", out);
  EXPECT_EQ(out, 0x7F7F1234);  // only the low two bytes change
  Registry::LoadInt(HKEY_CURRENT_USER, kKey.c_str(), L"d", out);
  EXPECT_EQ(out, 42);
}

TEST(Registry, LoadStringCases) {
  FreshMachine m;
  const wchar_t nul[] = L"";
  const wchar_t unterminated[] = {L'a', L'b', L'c'};
  SetRaw(HKEY_CURRENT_USER, kKey, L"empty", REG_SZ, nullptr, 0);
  SetRaw(HKEY_CURRENT_USER, kKey, L"nul", REG_SZ, nul, sizeof(wchar_t));
  SetRaw(HKEY_CURRENT_USER, kKey, L"open", REG_SZ, unterminated, sizeof unterminated);
  Registry::SaveString(HKEY_CURRENT_USER, kKey, L"cut", std::wstring(L"ab\0cd", 5));
  struct Case {
    const wchar_t* name;
    std::wstring expected;
  } cases[] = {{L"empty", L"kept"}, {L"nul", L""}, {L"open", L"abc"}, {L"cut", L"ab"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring out = L"kept";
    Registry::LoadStringW(HKEY_CURRENT_USER, kKey, c.name, out);
    EXPECT_EQ(out, c.expected);
  }
  DWORD size = 0;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, kKey.c_str(), L"cut", RRF_RT_ANY, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 3 * sizeof(wchar_t));  // one NUL, the rest dropped
  std::wstring out;
  EXPECT_EQ(ThrownCode([&] { Registry::LoadStringW(HKEY_CURRENT_USER, kKey, L"missing", out); }),
            DWORD(ERROR_FILE_NOT_FOUND));
}

TEST(Registry, QwordAndValueNames) {
  FreshMachine m;
  Registry::SaveULong(HKEY_CURRENT_USER, kKey, L"big", 0x0102030405060708ull);
  uint64_t q = 0;
  DWORD size = sizeof q, type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, kKey.c_str(), L"big", RRF_RT_ANY, &type, &q, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_QWORD));
  EXPECT_EQ(q, 0x0102030405060708ull);

  EXPECT_EQ(ThrownCode([] { Registry::EnumerateSubvaluesEx(HKEY_CURRENT_USER, L"Software\\None", Registry::Default); }),
            DWORD(ERROR_FILE_NOT_FOUND));
  Registry::SaveString(HKEY_CURRENT_USER, kKey + L"\\Empty", L"x", L"1");
  Registry::DeleteKey(HKEY_CURRENT_USER, (kKey + L"\\Empty").c_str(), L"x");
  auto none = Registry::EnumerateSubvaluesEx(HKEY_CURRENT_USER, kKey + L"\\Empty", Registry::Default);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto names = Registry::EnumerateSubvaluesEx(HKEY_CURRENT_USER, kKey, Registry::Default);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::wstring>({L"big"}));
  EXPECT_EQ(ThrownCode([] { Registry::DeleteKey(HKEY_CURRENT_USER, kKey.c_str(), L"gone"); }), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST(Registry, DeleteSectionRemovesATree) {
  FreshMachine m;
  Registry::SaveString(HKEY_CURRENT_USER, kKey + L"\\A\\B\\C", L"v", L"1");
  Registry::SaveString(HKEY_CURRENT_USER, kKey + L"\\A\\D", L"v", L"1");
  Registry::SaveString(HKEY_CURRENT_USER, kKey, L"v", L"1");
  Registry::DeleteSection(HKEY_CURRENT_USER, kKey);
  EXPECT_FALSE(Registry::KeyExists(HKEY_CURRENT_USER, kKey));
  EXPECT_TRUE(Registry::KeyExists(HKEY_CURRENT_USER, L"Software"));
  Registry::DeleteSection(HKEY_CURRENT_USER, kKey);  // already gone: quiet
}

TEST(Registry, UndeletableKeyReportsItsOwnStatusUpTheTree) {
  FreshMachine m;
  Registry::SaveString(HKEY_CURRENT_USER, kKey + L"\\A\\Locked", L"v", L"1");
  ASSERT_EQ(winsim::DenyRegistryKey(HKEY_CURRENT_USER, kKey + L"\\A\\Locked", WINSIM_DENY_DELETE), ERROR_SUCCESS);
  // Left over from some earlier call: must not become the reported code.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(ThrownCode([] { Registry::DeleteSection(HKEY_CURRENT_USER, kKey); }), DWORD(ERROR_NO_MORE_ITEMS));
  EXPECT_TRUE(Registry::KeyExists(HKEY_CURRENT_USER, kKey + L"\\A\\Locked"));
}

TEST(Registry, ViewsOfAThirtyTwoBitProcess) {
  struct Case {
    const char* name;
    bool windows64;
    bool defaultSeesNative;
  } cases[] = {{"64-bit Windows", true, false}, {"32-bit Windows", false, true}};
  ThirtyTwoBitImage image;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshMachine m(nlohmann::json{{"os", {{"is64", c.windows64}}}});
    Registry::SaveIntEx(HKEY_LOCAL_MACHINE, L"Software\\Tarn", L"n", 64, Registry::Key64);
    Registry::SaveIntEx(HKEY_LOCAL_MACHINE, L"Software\\Tarn", L"n32", 32, Registry::Key32);
    int n = 0;
    Registry::LoadIntEx(HKEY_LOCAL_MACHINE, L"Software\\Tarn", L"n", n, Registry::Key64);
    EXPECT_EQ(n, 64);
    EXPECT_EQ(Registry::ValueExistEx(HKEY_LOCAL_MACHINE, L"Software\\Tarn", L"n", Registry::Default), c.defaultSeesNative);
    EXPECT_EQ(Registry::ValueExist(HKEY_LOCAL_MACHINE, L"Software\\Tarn", L"n32"), true);
    EXPECT_EQ(Registry::ValueExistEx(HKEY_LOCAL_MACHINE, L"Software\\Tarn", L"n32", Registry::Key64), !c.windows64);
    // Any other view value behaves as the default.
    EXPECT_EQ(Registry::ValueExistEx(HKEY_LOCAL_MACHINE, L"Software\\Tarn", L"n", static_cast<Registry::CapacityKey>(7)),
              c.defaultSeesNative);
  }
}
