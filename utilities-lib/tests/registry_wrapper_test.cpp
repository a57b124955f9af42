// RegistryWrapper: results, outputs and the one Warning record of each failure.
#include "RegistryWrapper.h"

#include "fresh_machine.h"
#include "log_capture.h"

#include <winsim/machine.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <functional>

using WinCommon::Registry;
using winsim::testing::FreshMachine;

namespace {

const std::wstring kKey = L"Software\\Tarn Wrapper";

// Writes through the registry API itself, so the set-up does not depend on the wrapper under test.
// It creates the key if needed, and the size is in bytes.
void SetRaw(HKEY root, const std::wstring& key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(k);
}

std::string Utf8(const std::wstring& s) { return winsim::ToUtf8(s); }

}  // namespace

TEST(RegistryWrapper, OperationsByRegistryState) {
  FreshMachine m;
  LogCapture log;
  const uint64_t q = 1;
  SetRaw(HKEY_CURRENT_USER, kKey, L"q", REG_QWORD, &q, 8);
  // A string's size includes its terminator: "text" is four characters plus one.
  SetRaw(HKEY_CURRENT_USER, kKey, L"s", REG_SZ, L"text", 5 * sizeof(wchar_t));
  SetRaw(HKEY_LOCAL_MACHINE, kKey, L"zero", REG_BINARY, nullptr, 0);
  // Three bytes with a NUL in the middle: binary data is measured by its size and not by a
  // terminator.
  SetRaw(HKEY_LOCAL_MACHINE, kKey, L"three", REG_BINARY, "a\0b", 3);
  SetRaw(HKEY_CURRENT_USER, kKey + L"\\Locked", L"v", REG_SZ, L"x", 2 * sizeof(wchar_t));
  // The value is written first, and only then is reading the key denied.
  ASSERT_EQ(winsim::DenyRegistryKey(HKEY_CURRENT_USER, kKey + L"\\Locked", WINSIM_DENY_READ), ERROR_SUCCESS);
  HKEY empty = nullptr;
  // This key exists but has no values, which must enumerate as an empty list and not as a failure.
  ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, (kKey + L"\\Empty").c_str(), &empty), ERROR_SUCCESS);
  RegCloseKey(empty);

  const std::string key = Utf8(kKey);
  const std::string notFound = WinCommon::FormatErrorCode(ERROR_FILE_NOT_FOUND);
  // The outputs start with recognisable values, so a failed read that overwrote one would show.
  std::wstring text = L"kept";
  int number = 5;
  char buffer[8] = {};
  uint32_t size = 0;

  // The rows run in order and share the outputs above by reference. Reading a missing value
  // returns false without a record, while deleting one is a failure with a record. Deleting a
  // missing tree counts as success. The QWORD row fails with ERROR_MORE_DATA because eight bytes
  // do not fit a four-byte integer.
  struct Case {
    const char* name;
    std::function<bool()> call;
    bool result;
    std::string record;  // the one record expected, "" for none
  } cases[] = {
      {"missing value", [&] { return RegistryWrapper::LoadStringEx(HKEY_CURRENT_USER, kKey, L"none", text, Registry::Key64); },
       false, ""},
      {"unreadable key", [&] { return RegistryWrapper::LoadStringEx(HKEY_CURRENT_USER, kKey + L"\\Locked", L"v", text, Registry::Key64); },
       false, "[KeyExistsEx]: Failed to check HKCU\\" + key + "\\Locked : " + WinCommon::FormatErrorCode(ERROR_ACCESS_DENIED)},
      {"qword as int", [&] { return RegistryWrapper::LoadInt(HKEY_CURRENT_USER, (kKey).c_str(), L"q", number); },
       false, "[LoadInt]: Failed to read HKCU\\" + key + "\\q : " + WinCommon::FormatErrorCode(ERROR_MORE_DATA)},
      {"value already gone", [&] { return RegistryWrapper::DeleteKey(HKEY_CURRENT_USER, kKey.c_str(), L"gone"); },
       false, "[DeleteKey]: Failed to delete HKCU\\" + key + "\\gone : " + notFound},
      {"missing tree", [&] { return RegistryWrapper::DeleteSection(HKEY_CURRENT_USER, L"Software\\No Such Tree"); }, true, ""},
      {"enumerate missing key", [&] { return !RegistryWrapper::EnumerateSubvaluesEx(HKEY_LOCAL_MACHINE, L"Software\\Missing", Registry::Key64); },
       true, "[EnumerateSubvaluesEx]: Failed to enumerate HKLM\\Software\\Missing : " + notFound},
      {"enumerate empty key", [&] {
         auto names = RegistryWrapper::EnumerateSubvaluesEx(HKEY_LOCAL_MACHINE, kKey + L"\\Empty", Registry::Key64);
         // Both parts matter: the result must be present, and the list in it must be empty.
         return names && names->empty();
       }, true, ""},
      {"size of an empty binary", [&] {
         // A null buffer asks for the size alone. Starting from 99 shows that the zero was really
         // written.
         size = 99;
         return RegistryWrapper::LoadBinaryEx(HKEY_LOCAL_MACHINE, kKey.c_str(), L"zero", nullptr, size, Registry::Key64) && size == 0;
       }, true, ""},
      {"buffer one larger", [&] {
         // The stored value has three bytes and the caller states four. The sizes must be equal,
         // so even a buffer with room to spare is refused.
         size = 4;
         return RegistryWrapper::LoadBinaryEx(HKEY_LOCAL_MACHINE, kKey.c_str(), L"three", buffer, size, Registry::Key64);
       }, false, "[LoadBinaryEx]: Failed to read HKLM\\" + key + "\\three : size mismatch"},
      {"string read", [&] { return RegistryWrapper::LoadStringW(HKEY_CURRENT_USER, kKey, L"s", text) && text == L"text"; }, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops whatever earlier rows logged, so the records read after the call belong to this row.
    log.Fresh();
    EXPECT_EQ(c.call(), c.result);
    std::string fresh = log.Fresh();
    if (c.record.empty()) {
      EXPECT_EQ(fresh, "");
    } else {
      // Counting the Warning marks catches a failure that is reported twice, once by a helper and
      // again by its caller.
      EXPECT_EQ(CountOf(fresh, "[W]["), 1u) << fresh;
      EXPECT_NE(fresh.find("[util][RegistryWrapper.cpp:"), std::string::npos) << fresh;
      EXPECT_NE(fresh.find(c.record), std::string::npos) << fresh;
    }
  }
  // Failed reads left their outputs alone.
  EXPECT_EQ(number, 5);
  EXPECT_EQ(text, L"text");
}

TEST(RegistryWrapper, BinaryValuesKeepTheirBytes) {
  FreshMachine m;
  // The explicit length keeps all four bytes. Without it the string would stop at the first NUL
  // and hold one byte.
  const std::string data("\x01\0\0\x02", 4);
  ASSERT_TRUE(RegistryWrapper::SaveBinaryEx(HKEY_LOCAL_MACHINE, kKey.c_str(), L"Common data", data.data(),
                                            static_cast<uint32_t>(data.size()), Registry::Key64));
  std::string out = "old";
  ASSERT_TRUE(RegistryWrapper::LoadBinaryStringEx(HKEY_LOCAL_MACHINE, kKey.c_str(), L"Common data", out, Registry::Key64));
  EXPECT_EQ(out, data);
  // The output is set again so that the failed read below can be seen to leave it alone.
  out = "old";
  EXPECT_FALSE(RegistryWrapper::LoadBinaryStringEx(HKEY_LOCAL_MACHINE, kKey.c_str(), L"none", out, Registry::Key64));
  EXPECT_EQ(out, "old");
}

TEST(RegistryWrapper, RootNames) {
  EXPECT_EQ(RegistryWrapper::GetRootName(HKEY_CURRENT_USER), "HKCU");
  EXPECT_EQ(RegistryWrapper::GetRootName(HKEY_LOCAL_MACHINE), "HKLM");
  EXPECT_EQ(RegistryWrapper::GetRootName(HKEY_CLASSES_ROOT), "HKCR");
  // A root without a short name is printed as its handle value in decimal. HKEY_USERS is
  // 0x80000003 sign-extended to 64 bits, 0xFFFFFFFF80000003, which is this number.
  EXPECT_EQ(RegistryWrapper::GetRootName(HKEY_USERS), "18446744071562067971");
  EXPECT_EQ(RegistryWrapper::GetRootName(reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234))), "4660");
}

TEST(RegistryWrapper, EmptyViewIsTheProcessOwnView) {
  // A 32-bit process has its own view of HKLM\Software, apart from the 64-bit one. Without this
  // setting the two views would coincide and the checks for absence would fail.
  winsim::SetImageBitness(32);
  FreshMachine m;
  ASSERT_TRUE(RegistryWrapper::SaveString(HKEY_LOCAL_MACHINE, kKey, L"where", L"own view"));
  ASSERT_TRUE(RegistryWrapper::SaveIntEx(HKEY_LOCAL_MACHINE, kKey.c_str(), L"n", 64, Registry::Key64));
  std::wstring a, b;
  EXPECT_TRUE(RegistryWrapper::LoadStringW(HKEY_LOCAL_MACHINE, kKey, L"where", a));
  // boost::none selects the same view as the call that takes no view, so both read the string just
  // saved.
  EXPECT_TRUE(RegistryWrapper::LoadStringEx(HKEY_LOCAL_MACHINE, kKey, L"where", b, boost::none));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(RegistryWrapper::LoadStringEx(HKEY_LOCAL_MACHINE, kKey, L"where", b, Registry::Key64));
  int n = 0;
  // The reverse direction: a value saved in the 64-bit view is not found through the process's own
  // view.
  EXPECT_FALSE(RegistryWrapper::LoadIntEx(HKEY_LOCAL_MACHINE, kKey.c_str(), L"n", n, boost::none));
  EXPECT_TRUE(RegistryWrapper::LoadIntEx(HKEY_LOCAL_MACHINE, kKey.c_str(), L"n", n, Registry::Key64));
  EXPECT_EQ(n, 64);
  winsim::SetImageBitness(64);
}
