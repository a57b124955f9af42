/*
 * Drives the simulated machine's registry through the Win32 calls a program would use, then checks
 * the outcome by further routes: a read through a new handle, the SQLite file behind the store,
 * forked processes and the built command line tool. Tests build a FreshMachine before they touch a
 * key, write with the small helpers below and read back with their counterparts. The image bitness
 * is state shared by the whole process and decides which view of the registry a call gets. Tests
 * about views therefore set it to 32 for the program's side, go back to 64 to see the real paths,
 * and the fixture resets it at the end.
 */
#include "fresh_machine.h"
#include "winsim/machine.h"
#include "winsim/registry.h"
#include "winsim/strings.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using winsim::testing::FreshMachine;

namespace {

// Gives the in-memory bytes of the characters and adds no terminator, so a value can be stored
// without its NUL. With the four-byte wchar_t of Linux, "ab" becomes 8 bytes. The size check keeps
// memcpy away from the null pointer that an empty vector may return.
std::vector<BYTE> Wide(const std::wstring& text) {
  std::vector<BYTE> out(text.size() * sizeof(wchar_t));
  if (!out.empty()) std::memcpy(out.data(), text.data(), out.size());
  return out;
}
// Text with its terminating NUL, as RegSetValueExW takes it.
std::vector<BYTE> Sz(const std::wstring& text) { return Wide(text + L'\0'); }
// Takes ints so that lists of literals need no casts; each one is cut to a byte. The caller lays
// out the byte order itself: {7, 0, 0, 0} is the DWORD 7.
std::vector<BYTE> Bytes(std::initializer_list<int> bytes) { return std::vector<BYTE>(bytes.begin(), bytes.end()); }

// Creates the key, or opens it if it exists, and hands the open handle to the caller, who must
// close it. A failure is recorded but does not end the test.
HKEY Create(HKEY root, const std::wstring& path, REGSAM sam = KEY_ALL_ACCESS, DWORD options = 0) {
  HKEY k = nullptr;
  LONG rc = RegCreateKeyExW(root, path.c_str(), 0, nullptr, options, sam, nullptr, &k, nullptr);
  EXPECT_EQ(rc, ERROR_SUCCESS) << winsim::ToUtf8(path);
  return k;
}

// Writes one value through a handle of its own, creating the key first if needed. The extra sam
// bits carry a view flag such as KEY_WOW64_32KEY. A failing ASSERT leaves this helper but not the
// test that called it.
void Set(HKEY root, const std::wstring& path, const std::wstring& name, DWORD type, const std::vector<BYTE>& data,
         REGSAM sam = 0) {
  HKEY k = Create(root, path, KEY_WRITE | sam);
  ASSERT_EQ(RegSetValueExW(k, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
  RegCloseKey(k);
}

// Stores the text with its terminating NUL included in the data.
void SetText(HKEY root, const std::wstring& path, const std::wstring& name, const std::wstring& text) {
  Set(root, path, name, REG_SZ, Sz(text));
}

// Tells by status whether a key can be opened with the given access, without leaving a handle
// behind. The same call thus serves to check for existence, for denied access and for malformed
// paths.
LONG Probe(HKEY root, const std::wstring& path, REGSAM sam = KEY_READ) {
  HKEY k = nullptr;
  LONG rc = RegOpenKeyExW(root, path.c_str(), 0, sam, &k);
  if (rc == ERROR_SUCCESS) RegCloseKey(k);
  return rc;
}

// The value as RegQueryValueExW gives it: size query, then a read of that size.
std::optional<std::pair<DWORD, std::vector<BYTE>>> Read(HKEY root, const std::wstring& path, const std::wstring& name,
                                                       REGSAM sam = 0) {
  // A key that cannot be opened and a value that cannot be read both end as nullopt. The sam bits
  // are added to KEY_READ, so a view flag applies to the open, and the handle then keeps that
  // view.
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | sam, &k) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0, size = 0;
  std::optional<std::pair<DWORD, std::vector<BYTE>>> out;
  if (RegQueryValueExW(k, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    // For an empty value the vector has no bytes and its pointer may be null, which makes the
    // second call another size query. That still succeeds, so an empty value comes back as present
    // with no data, distinct from a missing one.
    std::vector<BYTE> data(size);
    if (RegQueryValueExW(k, name.c_str(), nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
      data.resize(size);
      out = std::make_pair(type, data);
    }
  }
  RegCloseKey(k);
  return out;
}

// Turns the value's bytes back into text and cuts it at the first NUL, whatever the type is. A
// missing value gives "<missing>", so it cannot be confused with an empty string. The data "x"
// plus NUL is two characters long and comes back as "x".
std::wstring ReadText(HKEY root, const std::wstring& path, const std::wstring& name, REGSAM sam = 0) {
  auto v = Read(root, path, name, sam);
  if (!v) return L"<missing>";
  std::wstring w(v->second.size() / sizeof(wchar_t), L'\0');
  std::memcpy(&w[0], v->second.data(), w.size() * sizeof(wchar_t));
  return w.substr(0, w.find(L'\0'));
}

// Lists the subkeys in the order the registry enumerates them. A key that cannot be opened gives
// an empty list too, so a test that expects no subkeys also has to probe the key itself.
std::vector<std::wstring> SubkeyNames(HKEY root, const std::wstring& path) {
  std::vector<std::wstring> out;
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
  wchar_t name[260];
  for (DWORD i = 0;; ++i) {
    // The count goes in as the room in the buffer and comes out as the length of the name without
    // its NUL, so it must be reset before the next call.
    DWORD chars = 260;
    if (RegEnumKeyExW(k, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.emplace_back(name, chars);
  }
  RegCloseKey(k);
  return out;
}

// The bytes the machine keeps for a value, read from its database as another tool would.
std::string StoredHex(const std::wstring& keyName, const std::wstring& valueName) {
  // Opens the database read-only beside the library's own use of it. The text "<missing>" stays
  // when the file cannot be opened or no row matches.
  sqlite3* db = nullptr;
  std::string path = winsim::MachineRoot() + "/registry.db";
  std::string out = "<missing>";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    // The key is matched by its own folded name, not by its path, and just the first row is read.
    // A caller therefore needs a pair of key and value names that is found once in the machine.
    sqlite3_prepare_v2(db,
                       "SELECT hex(v.data) FROM vals v JOIN keys k ON v.key = k.id "
                       "WHERE k.folded = ?1 AND v.folded = ?2",
                       -1, &s, nullptr);
    // The folded columns are compared as plain text, so the names have to go through the same case
    // folding first.
    std::string k = winsim::ToUtf8(winsim::FoldCase(keyName)), v = winsim::ToUtf8(winsim::FoldCase(valueName));
    sqlite3_bind_text(s, 1, k.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, v.c_str(), -1, SQLITE_TRANSIENT);
    // A value without data gives an empty string here, since hex() of nothing is empty;
    // "<missing>" is left for the case with no row.
    if (sqlite3_step(s) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
  }
  // SQLite usually hands out a connection even when opening fails, and it must be closed as well.
  // Closing a null one does nothing.
  sqlite3_close(db);
  return out;
}

// Puts the process-wide bitness back after a test. This runs even when an ASSERT ends the test
// early, so a test that switched to 32 cannot change the view the next one starts with.
class Registry : public ::testing::Test {
 protected:
  void TearDown() override { winsim::SetImageBitness(64); }
};

}  // namespace

// Sets up keys in every state that matters here, then runs a table of calls against them and
// compares the returned status. The calls are stored as closures, so none runs before the setup is
// complete.
TEST_F(Registry, StatusesOfFailures) {
  FreshMachine m;
  const std::wstring base = L"Software\\Tarn\\Statuses";
  Set(HKEY_CURRENT_USER, base, L"Small", REG_DWORD, Bytes({7, 0, 0, 0}));
  Set(HKEY_CURRENT_USER, base, L"Big", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  Set(HKEY_CURRENT_USER, base, L"Three", REG_BINARY, Bytes({1, 2, 3}));
  // At 300 characters this name does not fit the 260-character buffer used below. It is the fourth
  // value written, so it is enumerated at index 3 and index 4 is already past the end.
  Set(HKEY_CURRENT_USER, base, std::wstring(300, L'n'), REG_DWORD, Bytes({1, 0, 0, 0}));
  // Creating the child creates Parent on the way, which gives a key that RegDeleteKeyW must refuse
  // because it does not delete subkeys.
  RegCloseKey(Create(HKEY_CURRENT_USER, base + L"\\Parent\\Child"));
  RegCloseKey(Create(HKEY_CURRENT_USER, base + L"\\Empty"));
  RegCloseKey(Create(HKEY_CURRENT_USER, base + L"\\Volatile", KEY_ALL_ACCESS, REG_OPTION_VOLATILE));
  // None of the denied keys was created before, and later cases count on them being there: opening
  // NoRead for writing must succeed, which a missing key would not allow.
  ASSERT_EQ(winsim::DenyRegistryKey(HKEY_CURRENT_USER, base + L"\\NoRead", WINSIM_DENY_READ), ERROR_SUCCESS);
  ASSERT_EQ(winsim::DenyRegistryKey(HKEY_CURRENT_USER, base + L"\\NoWrite", WINSIM_DENY_WRITE), ERROR_SUCCESS);
  ASSERT_EQ(winsim::DenyRegistryKey(HKEY_CURRENT_USER, base + L"\\Kept\\NoDelete", WINSIM_DENY_DELETE), ERROR_SUCCESS);

  // Opened for reading only, because one case below checks that a write through this handle is
  // refused. Cases that need to write open a handle of their own.
  HKEY key = Create(HKEY_CURRENT_USER, base, KEY_READ);
  auto withKey = [&](std::function<LONG(HKEY)> f) {
    // Captures by copy, since f is a parameter that is gone when the closure finally runs in the
    // loop.
    return [=] { return f(key); };
  };
  struct Case {
    const char* what;
    std::function<LONG()> call;
    LONG expected;
  };
  // These variables are shared by the closures, which run in table order. Size and character
  // counts are both input and output, so a case whose result depends on one sets it just before
  // its call.
  DWORD size = 0;
  BYTE buf[4];
  wchar_t name[260];
  DWORD chars = 260;
  const Case cases[] = {
      {"open a missing key", [&] { return Probe(HKEY_CURRENT_USER, base + L"\\Missing"); }, ERROR_FILE_NOT_FOUND},
      {"query a missing value",
       withKey([&](HKEY k) { return RegQueryValueExW(k, L"Missing", nullptr, nullptr, nullptr, &size); }),
       ERROR_FILE_NOT_FOUND},
      {"8 bytes into 4",
       withKey([&](HKEY k) { size = 4; return RegQueryValueExW(k, L"Big", nullptr, nullptr, buf, &size); }),
       ERROR_MORE_DATA},
      {"enumerate subkeys of an empty key",
       [&] {
         // The handle is closed before the status is returned, so the status of the enumeration
         // itself is what gets compared.
         HKEY e = Create(HKEY_CURRENT_USER, base + L"\\Empty", KEY_READ);
         chars = 260;
         LONG rc = RegEnumKeyExW(e, 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
         RegCloseKey(e);
         return rc;
       },
       ERROR_NO_MORE_ITEMS},
      {"enumerate values past the end",
       withKey([&](HKEY k) { chars = 260; return RegEnumValueW(k, 4, name, &chars, nullptr, nullptr, nullptr, nullptr); }),
       ERROR_NO_MORE_ITEMS},
      {"a value name longer than the buffer",
       withKey([&](HKEY k) { chars = 260; return RegEnumValueW(k, 3, name, &chars, nullptr, nullptr, nullptr, nullptr); }),
       ERROR_MORE_DATA},
      {"delete a key with subkeys", [&] { return RegDeleteKeyW(HKEY_CURRENT_USER, (base + L"\\Parent").c_str()); },
       ERROR_ACCESS_DENIED},
      {"delete a missing key", [&] { return RegDeleteKeyW(HKEY_CURRENT_USER, (base + L"\\Missing").c_str()); },
       ERROR_FILE_NOT_FOUND},
      {"delete a missing value", [&] {
         HKEY w = Create(HKEY_CURRENT_USER, base, KEY_WRITE);
         LONG rc = RegDeleteValueW(w, L"Missing");
         RegCloseKey(w);
         return rc;
       },
       ERROR_FILE_NOT_FOUND},
      {"write through a read-only handle",
       withKey([&](HKEY k) { return RegSetValueExW(k, L"X", 0, REG_DWORD, buf, 4); }), ERROR_ACCESS_DENIED},
      {"read a read-denied key", [&] { return Probe(HKEY_CURRENT_USER, base + L"\\NoRead"); }, ERROR_ACCESS_DENIED},
      {"write-open a read-denied key", [&] { return Probe(HKEY_CURRENT_USER, base + L"\\NoRead", KEY_WRITE); },
       ERROR_SUCCESS},
      {"write-open a write-denied key", [&] { return Probe(HKEY_CURRENT_USER, base + L"\\NoWrite", KEY_WRITE); },
       ERROR_ACCESS_DENIED},
      {"create below a write-denied key",
       [&] {
         // The parent exists but denies writing, and making a subkey counts as a write to it, even
         // though the new handle is asked for with read access alone.
         HKEY k = nullptr;
         return RegCreateKeyExW(HKEY_CURRENT_USER, (base + L"\\NoWrite\\New").c_str(), 0, nullptr, 0, KEY_READ,
                                nullptr, &k, nullptr);
       },
       ERROR_ACCESS_DENIED},
      {"delete a delete-denied key", [&] { return RegDeleteKeyW(HKEY_CURRENT_USER, (base + L"\\Kept\\NoDelete").c_str()); },
       ERROR_ACCESS_DENIED},
      {"delete a tree holding a delete-denied key",
       [&] { return RegDeleteTreeW(HKEY_CURRENT_USER, (base + L"\\Kept").c_str()); }, ERROR_ACCESS_DENIED},
      {"a non-volatile key below a volatile one",
       [&] {
         // The options argument is 0, which asks for a key that lasts. Such a key cannot sit below
         // a volatile parent, because the parent vanishes with the volatile keys.
         HKEY k = nullptr;
         return RegCreateKeyExW(HKEY_CURRENT_USER, (base + L"\\Volatile\\Sub").c_str(), 0, nullptr, 0, KEY_READ,
                                nullptr, &k, nullptr);
       },
       ERROR_CHILD_MUST_BE_VOLATILE},
      {"a path starting with a backslash", [&] { return Probe(HKEY_CURRENT_USER, L"\\Software"); }, ERROR_BAD_PATHNAME},
      {"both views at once", [&] { return Probe(HKEY_LOCAL_MACHINE, L"SOFTWARE", KEY_READ | KEY_WOW64_RES); },
       ERROR_INVALID_PARAMETER},
      {"RegGetValueW of a DWORD as a string",
       [&] { return RegGetValueW(HKEY_CURRENT_USER, base.c_str(), L"Small", RRF_RT_REG_SZ, nullptr, nullptr, &size); },
       ERROR_UNSUPPORTED_TYPE},
      {"RegGetValueW of 3 binary bytes as a DWORD",
       [&] { return RegGetValueW(HKEY_CURRENT_USER, base.c_str(), L"Three", RRF_RT_DWORD, nullptr, nullptr, &size); },
       ERROR_DATATYPE_MISMATCH},
      {"a handle that was never opened",
       [&] { return RegQueryValueExW(reinterpret_cast<HKEY>(0x4444), L"", nullptr, nullptr, nullptr, &size); },
       ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;

  // Repeats the read of 8 bytes into a buffer of 4, this time to look at the count: it must come
  // back as 8, so a caller can allocate that much and try again.
  size = 4;
  ASSERT_EQ(RegQueryValueExW(key, L"Big", nullptr, nullptr, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u) << "ERROR_MORE_DATA gives the needed size";
  RegCloseKey(key);
  // The variable still holds the number of the closed handle. The value Small is still stored, so
  // the error can come from nothing but the handle, and a second close is refused in the same way.
  EXPECT_EQ(RegQueryValueExW(key, L"Small", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE) << "closed";
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

// A handle outlives its key: after the delete, reading, writing, enumerating and creating below it
// all report ERROR_KEY_DELETED rather than a missing key or an invalid handle.
TEST_F(Registry, KeyDeletedUnderAnOpenHandle) {
  FreshMachine m;
  HKEY held = Create(HKEY_CURRENT_USER, L"Software\\Tarn\\Doomed");
  HKEY other = Create(HKEY_CURRENT_USER, L"Software\\Tarn");
  // The delete goes through a handle of the parent with a relative name, while the other handle to
  // the doomed key is still open. That open handle must not block it.
  ASSERT_EQ(RegDeleteKeyW(other, L"Doomed"), ERROR_SUCCESS);
  DWORD v = 1, size = 4;
  wchar_t name[32];
  DWORD chars = 32;
  HKEY child = nullptr;
  EXPECT_EQ(RegQueryValueExW(held, L"", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetValueExW(held, L"V", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumKeyExW(held, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegCreateKeyExW(held, L"Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr), ERROR_KEY_DELETED);
  // A key made again under the same name is another key.
  RegCloseKey(Create(HKEY_CURRENT_USER, L"Software\\Tarn\\Doomed"));
  EXPECT_EQ(RegQueryValueExW(held, L"", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  // The handle itself is still valid and has to be closed like any other, even though its key is
  // gone.
  EXPECT_EQ(RegCloseKey(held), ERROR_SUCCESS);
  RegCloseKey(other);
}

// Writes each value, reads it back through the API and then looks at the stored bytes. The caller
// must get exactly what it wrote, while the database holds strings as UTF-16 little endian
// whatever the width of wchar_t.
TEST_F(Registry, ValuesRoundTripInWindowsStoredForm) {
  FreshMachine m;
  struct Case {
    const char* what;
    DWORD type;
    std::vector<BYTE> data;
    std::string storedHex;
  };
  // In the second case U+1F600 becomes a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
  // upper ten bits give D83D and whose lower ten give DE00. With "a" in front and the NUL behind,
  // the stored bytes are 6100 3DD8 00DE 0000. Values that are not strings are stored byte for
  // byte, and neither a missing NUL nor a DWORD of the wrong length is corrected.
  const Case cases[] = {
      {"REG_SZ", REG_SZ, Sz(L"h\u00e9!"), "6800E90021000000"},
      {"REG_SZ above U+FFFF", REG_SZ, Sz(L"a\U0001F600"), "61003DD800DE0000"},
      {"REG_SZ without its NUL", REG_SZ, Wide(L"ab"), "61006200"},
      {"REG_EXPAND_SZ", REG_EXPAND_SZ, Sz(L"%TEMP%"), "2500540045004D00500025000000"},
      {"REG_MULTI_SZ", REG_MULTI_SZ, Wide(winsim::MultiSzData(std::vector<std::wstring>{L"a", L"\U0001F600"})),
       "610000003DD800DE00000000"},
      {"REG_DWORD", REG_DWORD, Bytes({0x78, 0x56, 0x34, 0x12}), "78563412"},
      {"REG_QWORD", REG_QWORD, Bytes({1, 0, 0, 0, 0, 0, 0, 0x80}), "0100000000000080"},
      {"REG_BINARY with zeros", REG_BINARY, Bytes({0, 0xFF, 0}), "00FF00"},
      {"REG_NONE, empty", REG_NONE, {}, ""},
      {"a DWORD of 2 bytes", REG_DWORD, Bytes({1, 2}), "0102"},
  };
  for (const auto& c : cases) {
    // The label doubles as the value's name, so the labels must differ: all cases write to the
    // same key, and the database lookup finds its row by this name.
    const std::wstring name = winsim::FromUtf8(c.what);
    Set(HKEY_CURRENT_USER, L"Software\\Tarn\\Values", name, c.type, c.data);
    auto v = Read(HKEY_CURRENT_USER, L"Software\\Tarn\\Values", name);
    ASSERT_TRUE(v) << c.what;
    EXPECT_EQ(v->first, c.type) << c.what;
    EXPECT_EQ(v->second, c.data) << c.what;
    EXPECT_EQ(StoredHex(L"Values", name), c.storedHex) << c.what;
  }
}

// Covers the details that calling programs lean on: what a short read leaves in the buffer, what
// RegGetValueW adds to the raw data, and how names behave when a value is written again in another
// case.
TEST_F(Registry, ReadsBehaveAsTheCallersExpect) {
  FreshMachine m;
  const std::wstring path = L"Software\\Tarn\\Reads";
  Set(HKEY_CURRENT_USER, path, L"Short", REG_BINARY, Bytes({1, 2}));
  Set(HKEY_CURRENT_USER, path, L"Open", REG_SZ, Wide(L"ab"));
  Set(HKEY_CURRENT_USER, path, L"Expand", REG_EXPAND_SZ, Sz(L"%USERPROFILE%\\x;%NOSUCHVAR%"));
  Set(HKEY_CURRENT_USER, path, L"MixedCase", REG_DWORD, Bytes({1, 0, 0, 0}));
  HKEY k = Create(HKEY_CURRENT_USER, path);

  // A shorter value overwrites only its bytes; the type is never checked.
  uint32_t out = 0xAAAAAAAA;
  // The type is output only. The REG_DWORD put in here does not filter anything and is replaced by
  // the stored REG_BINARY.
  DWORD size = 4, type = REG_DWORD;
  ASSERT_EQ(RegQueryValueExW(k, L"Short", nullptr, &type, reinterpret_cast<BYTE*>(&out), &size), ERROR_SUCCESS);
  // The bytes 01 02 land at the low end of the little-endian number, giving 0x0201, and the upper
  // two bytes keep their filling of AA.
  EXPECT_EQ(out, 0xAAAA0201u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(size, 2u);

  // RegGetValueW terminates strings and expands REG_EXPAND_SZ.
  wchar_t text[64];
  size = sizeof text;
  // The value was stored as "ab" without a NUL. The reported size is three characters, so it
  // counts the terminator that the call adds.
  ASSERT_EQ(RegGetValueW(k, nullptr, L"Open", RRF_RT_REG_SZ, &type, text, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(text), L"ab");
  EXPECT_EQ(size, 3 * sizeof(wchar_t));
  size = sizeof text;
  // The filter allows REG_SZ, and the expandable string passes because it is expanded first; the
  // reported type is then REG_SZ too. A variable that is not set stays in the text as it was
  // written.
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, path.c_str(), L"Expand", RRF_RT_REG_SZ, &type, text, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(text), L"C:\\Users\\User\\x;%NOSUCHVAR%");
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // Room for "ab" but not for the terminator that would be added. The call has to fail rather than
  // return unterminated text, and it reports the three characters needed.
  size = 2 * sizeof(wchar_t);
  EXPECT_EQ(RegGetValueW(k, nullptr, L"Open", RRF_RT_REG_SZ, &type, text, &size), ERROR_MORE_DATA) << "room for NUL";
  EXPECT_EQ(size, 3 * sizeof(wchar_t));

  // Names ignore case and keep it; overwriting keeps the name and its place.
  DWORD v = 2;
  ASSERT_EQ(RegSetValueExW(k, L"MIXEDCASE", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
  std::vector<std::wstring> names;
  wchar_t name[64];
  for (DWORD i = 0;; ++i) {
    DWORD chars = 64;
    if (RegEnumValueW(k, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, chars);
  }
  // Values are listed in the order they were first written. The overwrite under MIXEDCASE changed
  // the data alone, so the old spelling is still last in the list.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Short", L"Open", L"Expand", L"MixedCase"}));
  size = 4;
  ASSERT_EQ(RegQueryValueExW(k, L"mixedcase", nullptr, nullptr, reinterpret_cast<BYTE*>(&out), &size), ERROR_SUCCESS);
  EXPECT_EQ(out, 2u);
  RegCloseKey(k);
}

// Creates the keys in no useful order and checks how they are listed, then compares the counts and
// maximum lengths that RegQueryInfoKeyW reports.
TEST_F(Registry, KeysEnumerateInWindowsOrderAndReportTheirSizes) {
  FreshMachine m;
  for (const wchar_t* name : {L"beta", L"Alpha", L"_under", L"GAMMA"})
    RegCloseKey(Create(HKEY_CURRENT_USER, std::wstring(L"Software\\Tarn\\Order\\") + name));
  // The order is that of the upper-cased names. An underscore is 0x5F and comes after Z at 0x5A,
  // so "_under" goes last; comparing lower-cased names would put it first, and comparing without
  // folding would put "beta" behind it.
  EXPECT_EQ(SubkeyNames(HKEY_CURRENT_USER, L"software\\tarn\\order"),
            (std::vector<std::wstring>{L"Alpha", L"beta", L"GAMMA", L"_under"}));
  SetText(HKEY_CURRENT_USER, L"Software\\Tarn\\Order", L"Name", L"\U0001F600xyz");
  HKEY k = Create(HKEY_CURRENT_USER, L"Software\\Tarn\\Order", KEY_READ);
  DWORD subKeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
  ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &values, &maxName, &maxData,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 4u);
  // Lengths are in characters without the NUL: 6 for "_under", the longest subkey name, and 4 for
  // the value name "Name".
  EXPECT_EQ(maxSub, 6u);
  EXPECT_EQ(values, 1u);
  EXPECT_EQ(maxName, 4u);
  // The text is one character above U+FFFF, three letters and the NUL, so five of Linux's wide
  // characters. The check is a lower bound, which leaves the registry free to report more.
  EXPECT_GE(maxData, 5 * sizeof(wchar_t)) << "enough for the value as the caller reads it";
  RegCloseKey(k);
}

// Builds a chain of six nested keys with a value at both ends, so a copy or delete that stops
// after one level would be noticed.
TEST_F(Registry, TreesAreDeletedAndCopiedWhole) {
  FreshMachine m;
  std::wstring deep = L"Software\\Tarn\\Tree";
  for (int i = 0; i < 6; ++i) deep += L"\\L" + std::to_wstring(i);
  SetText(HKEY_CURRENT_USER, deep, L"Leaf", L"x");
  SetText(HKEY_CURRENT_USER, L"Software\\Tarn\\Tree", L"Top", L"y");

  HKEY dest = Create(HKEY_CURRENT_USER, L"Software\\Tarn\\Copy");
  // The destination is an open handle, and the contents of Tree go straight into it: its value Top
  // ends up in Copy itself, not in Copy\\Tree.
  ASSERT_EQ(RegCopyTreeW(HKEY_CURRENT_USER, L"Software\\Tarn\\Tree", dest), ERROR_SUCCESS);
  RegCloseKey(dest);
  EXPECT_EQ(ReadText(HKEY_CURRENT_USER, L"Software\\Tarn\\Copy\\L0\\L1\\L2\\L3\\L4\\L5", L"Leaf"), L"x");
  EXPECT_EQ(ReadText(HKEY_CURRENT_USER, L"Software\\Tarn\\Copy", L"Top"), L"y");

  // With no subkey name, the tree goes and the key stays, emptied.
  HKEY tree = Create(HKEY_CURRENT_USER, L"Software\\Tarn\\Tree");
  ASSERT_EQ(RegDeleteTreeW(tree, nullptr), ERROR_SUCCESS);
  RegCloseKey(tree);
  EXPECT_EQ(Probe(HKEY_CURRENT_USER, L"Software\\Tarn\\Tree"), ERROR_SUCCESS);
  EXPECT_TRUE(SubkeyNames(HKEY_CURRENT_USER, L"Software\\Tarn\\Tree").empty());
  EXPECT_EQ(ReadText(HKEY_CURRENT_USER, L"Software\\Tarn\\Tree", L"Top"), L"<missing>");

  // With a name given, the named key goes along with its subkeys, so a second call finds nothing
  // to delete.
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Tarn\\Copy"), ERROR_SUCCESS);
  EXPECT_EQ(Probe(HKEY_CURRENT_USER, L"Software\\Tarn\\Copy"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Tarn\\Copy"), ERROR_FILE_NOT_FOUND);
  // The lookup knows keys by their own name alone. It is conclusive here because L5 has been
  // deleted from both the original tree and the copy by now.
  EXPECT_EQ(StoredHex(L"L5", L"Leaf"), "<missing>") << "values of deleted keys leave the database";
}

// Writes a mark as one kind of program would and then checks, as a 64-bit program, where it really
// landed. Both the right place and the wrong one are examined, so a write that reached both
// branches would fail.
TEST_F(Registry, ViewsOfHklmAndClasses) {
  struct Case {
    const char* what;
    // The first two fields describe the Windows and the program running on it, and sam holds the
    // view flag it passes. A 32-bit Windows has one view, so there the flags must make no
    // difference.
    bool windows64;
    int imageBits;
    REGSAM sam;
    HKEY root;
    std::wstring path;
    std::wstring landsAt;  // below HKLM, seen by a 64-bit program
    // Also below HKLM: the place in the other branch where the mark must not appear.
    std::wstring notAt;
  };
  // For each kind of key one name stands for the native place and one for the 32-bit branch.
  // Software has its branch directly below it, while Classes has one of its own inside.
  const std::wstring n = L"Software\\Tarn\\View", w = L"Software\\WOW6432Node\\Tarn\\View";
  const std::wstring cls = L"Software\\Classes\\CLSID\\{1}", wcls = L"Software\\Classes\\Wow6432Node\\CLSID\\{1}";
  const std::wstring ext = L"Software\\Classes\\.tarn", wext = L"Software\\Classes\\Wow6432Node\\.tarn";
  // In the first case a 32-bit program writes to Software\\Tarn\\View, and the mark must turn up
  // below WOW6432Node and not at the path it named. Below Classes, CLSID is split between the
  // views in the same way, but a file type such as .tarn is shared and stays where it was written.
  const Case cases[] = {
      {"32-bit image, default view", true, 32, 0, HKEY_LOCAL_MACHINE, n, w, n},
      {"32-bit image, KEY_WOW64_64KEY", true, 32, KEY_WOW64_64KEY, HKEY_LOCAL_MACHINE, n, n, w},
      {"32-bit image, KEY_WOW64_32KEY", true, 32, KEY_WOW64_32KEY, HKEY_LOCAL_MACHINE, n, w, n},
      {"64-bit image, default view", true, 64, 0, HKEY_LOCAL_MACHINE, n, n, w},
      {"64-bit image, KEY_WOW64_32KEY", true, 64, KEY_WOW64_32KEY, HKEY_LOCAL_MACHINE, n, w, n},
      {"a path naming WOW6432Node", true, 32, 0, HKEY_LOCAL_MACHINE, w, w, L"Software\\WOW6432Node\\WOW6432Node\\Tarn\\View"},
      {"32-bit Windows, default view", false, 32, 0, HKEY_LOCAL_MACHINE, n, n, w},
      {"32-bit Windows, KEY_WOW64_32KEY ignored", false, 32, KEY_WOW64_32KEY, HKEY_LOCAL_MACHINE, n, n, w},
      {"32-bit Windows, KEY_WOW64_64KEY ignored", false, 32, KEY_WOW64_64KEY, HKEY_LOCAL_MACHINE, n, n, w},
      {"HKCR\\CLSID, 32-bit image", true, 32, 0, HKEY_CLASSES_ROOT, L"CLSID\\{1}", wcls, cls},
      {"HKCR\\CLSID, 32-bit image, KEY_WOW64_64KEY", true, 32, KEY_WOW64_64KEY, HKEY_CLASSES_ROOT, L"CLSID\\{1}", cls,
       wcls},
      {"HKCR\\CLSID, 64-bit image", true, 64, 0, HKEY_CLASSES_ROOT, L"CLSID\\{1}", cls, wcls},
      {"HKLM Classes\\CLSID, 32-bit image", true, 32, 0, HKEY_LOCAL_MACHINE, cls, wcls, cls},
      {"HKCR file type, shared", true, 32, 0, HKEY_CLASSES_ROOT, L".tarn", ext, wext},
      {"HKLM Classes file type, shared", true, 32, 0, HKEY_LOCAL_MACHINE, ext, ext, wext},
  };
  for (const auto& c : cases) {
    // A new machine for each case, since many cases use the same paths and a mark left by an
    // earlier one would spoil the check of notAt.
    FreshMachine m(nlohmann::json{{"os", {{"is64", c.windows64}}}});
    winsim::SetImageBitness(c.imageBits);
    Set(c.root, c.path, L"Mark", REG_DWORD, Bytes({1, 0, 0, 0}), c.sam);
    EXPECT_TRUE(Read(c.root, c.path, L"Mark", c.sam)) << c.what << ": read back in the same view";
    // From here on paths are taken literally: a 64-bit program sees the native branch, and reaches
    // the 32-bit one by naming WOW6432Node.
    winsim::SetImageBitness(64);
    EXPECT_TRUE(Read(HKEY_LOCAL_MACHINE, c.landsAt, L"Mark")) << c.what;
    EXPECT_FALSE(Read(HKEY_LOCAL_MACHINE, c.notAt, L"Mark")) << c.what;
  }
}

// "Registry Keys Affected by WOW64": below the redirected HKLM\SOFTWARE, the keys the table lists
// as shared are one key for both views, their subkeys with them; on Vista some were redirected.
TEST_F(Registry, SharedKeysOfTheWow64TableAreNotRedirected) {
  // The version defaults to 10.0, so an entry needs the last two fields just when it is about
  // another Windows. The entries with 6, 0 show keys that are shared on 10 and redirected there.
  struct Case {
    const wchar_t* path;  // below HKLM
    bool shared;
    int major = 10, minor = 0;
  } cases[] = {
      {L"SOFTWARE\\Policies\\T3J", true},
      {L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\T3J", true},
      {L"SOFTWARE\\Microsoft\\SystemCertificates\\T3J\\Deeper", true},
      {L"Software\\microsoft\\windows\\currentversion\\app paths\\t3j.exe", true},
      {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\T3J", true},
      {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\T3J", true},
      {L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts\\T3J", true},
      {L"SOFTWARE\\Microsoft\\EnterpriseCertificates\\T3J", true},
      {L"SOFTWARE\\Clients\\T3J", true},
      {L"SOFTWARE\\RegisteredApplications\\T3J", true},
      {L"SOFTWARE\\Microsoft\\OLE\\T3J", true},
      {L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\T3J", true},
      {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\AutoplayHandlers\\T3J", true},
      {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\T3J", false},
      {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\T3J", false},
      {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\T3J", false},
      {L"SOFTWARE\\Microsoft\\PoliciesElsewhere\\T3J", false},
      {L"SOFTWARE\\Microsoft\\OLE\\T3J", false, 6, 0},
      {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\t3j.exe", false, 6, 0},
      {L"SOFTWARE\\Policies\\T3J", true, 6, 0},
  };
  for (const auto& c : cases) {
    FreshMachine m(nlohmann::json{{"os", {{"major", c.major}, {"minor", c.minor}}}});
    std::string what = winsim::ToUtf8(c.path) + " on " + std::to_string(c.major);
    winsim::SetImageBitness(32);
    // Written as a 32-bit program. A shared key must then be visible to a 64-bit one under the
    // very same path, and a redirected key must not.
    Set(HKEY_LOCAL_MACHINE, c.path, L"Mark", REG_DWORD, Bytes({1, 0, 0, 0}));
    winsim::SetImageBitness(64);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, c.path, L"Mark").has_value(), c.shared) << what;
    // Cuts the 9 characters of "SOFTWARE\\", which every path in the table starts with in some mix
    // of cases, so that the rest can be put below WOW6432Node.
    std::wstring below = std::wstring(c.path).substr(9);
    // The opposite of the check above: the mark has to be in exactly one of the two places.
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\" + below, L"Mark").has_value(), !c.shared) << what;
  }
  // A user's profile entry that a 64-bit program wrote is there for a 32-bit one.
  FreshMachine m;
  const std::wstring profile = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-1-2-3-1001";
  const std::wstring home = L"C:\\Users\\User";
  // The byte range runs one character past the text, so the NUL is part of the stored value.
  Set(HKEY_LOCAL_MACHINE, profile, L"ProfileImagePath", REG_EXPAND_SZ,
      std::vector<BYTE>(reinterpret_cast<const BYTE*>(home.c_str()), reinterpret_cast<const BYTE*>(home.c_str() + home.size() + 1)));
  winsim::SetImageBitness(32);
  wchar_t folder[MAX_PATH] = {};
  DWORD size = sizeof folder;
  // RRF_NOEXPAND returns the stored text as it is, and RRF_RT_ANY accepts its type of
  // REG_EXPAND_SZ.
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, profile.c_str(), L"ProfileImagePath", RRF_RT_ANY | RRF_NOEXPAND, nullptr,
                         folder, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(folder), home);
}

// The view is chosen when a handle is opened from a root and passes on to whatever is opened
// relative to it.
TEST_F(Registry, HandlesKeepTheirView) {
  FreshMachine m;
  winsim::SetImageBitness(32);
  HKEY native = Create(HKEY_LOCAL_MACHINE, L"Software", KEY_ALL_ACCESS | KEY_WOW64_64KEY);
  HKEY own = Create(HKEY_LOCAL_MACHINE, L"Software");
  // Neither of these calls gives a view flag. Just the parent handle differs, so the two subkeys
  // land in different branches, although the same 32-bit program creates both.
  RegCloseKey(Create(native, L"Tarn\\FromNative"));
  RegCloseKey(Create(own, L"Tarn\\FromOwn"));
  RegCloseKey(native);
  RegCloseKey(own);
  winsim::SetImageBitness(64);
  EXPECT_EQ(Probe(HKEY_LOCAL_MACHINE, L"Software\\Tarn\\FromNative"), ERROR_SUCCESS);
  EXPECT_EQ(Probe(HKEY_LOCAL_MACHINE, L"Software\\WOW6432Node\\Tarn\\FromOwn"), ERROR_SUCCESS);
  EXPECT_EQ(Probe(HKEY_LOCAL_MACHINE, L"Software\\Tarn\\FromOwn"), ERROR_FILE_NOT_FOUND);
  // The 32-bit program's HKLM\Software shows the 32-bit branch.
  winsim::SetImageBitness(32);
  auto names = SubkeyNames(HKEY_LOCAL_MACHINE, L"Software\\Tarn");
  EXPECT_EQ(names, std::vector<std::wstring>{L"FromOwn"});
}

// HKEY_CLASSES_ROOT is a merged view of the Classes keys of the user and the machine. The test
// fills the two sides separately, then checks reading, listing, writing and deleting through the
// merge.
TEST_F(Registry, ClassesRootMergesTheUserOverTheMachine) {
  FreshMachine m;
  // The same relative path serves below HKCU and below HKLM, in spite of its name.
  const std::wstring user = L"Software\\Classes\\";
  SetText(HKEY_LOCAL_MACHINE, user + L".both", L"", L"Machine.Doc");
  SetText(HKEY_LOCAL_MACHINE, user + L".both", L"OnlyMachine", L"m");
  SetText(HKEY_CURRENT_USER, user + L".both", L"", L"User.Doc");
  SetText(HKEY_LOCAL_MACHINE, user + L".machine", L"", L"M");
  SetText(HKEY_CURRENT_USER, user + L".user", L"", L"U");

  EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, L".both", L""), L"User.Doc");
  EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, L".machine", L""), L"M");
  EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, L".user", L""), L"U");
  // The user's key stands for the whole key: the machine's values behind it are not seen.
  EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, L".both", L"OnlyMachine"), L"<missing>");
  auto names = SubkeyNames(HKEY_CLASSES_ROOT, L"");
  // The key .both exists on both sides and must still be listed once.
  EXPECT_EQ(std::count(names.begin(), names.end(), L".both"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), L".machine"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), L".user"), 1);

  // Writes go to the user's key where it exists, else to the machine.
  SetText(HKEY_CLASSES_ROOT, L".both", L"W", L"1");
  SetText(HKEY_CLASSES_ROOT, L".machine", L"W", L"2");
  SetText(HKEY_CLASSES_ROOT, L".new", L"W", L"3");
  EXPECT_EQ(ReadText(HKEY_CURRENT_USER, user + L".both", L"W"), L"1");
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, user + L".machine", L"W"), L"2");
  // The key .new existed on neither side, so the write had to create it, and it did so on the
  // machine's side.
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, user + L".new", L"W"), L"3");

  // Both sides have to be removed here. If the user's key went alone, the machine's .both would
  // show through the merge and the key would still open.
  ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, L".both"), ERROR_SUCCESS);
  EXPECT_EQ(Probe(HKEY_CLASSES_ROOT, L".both"), ERROR_FILE_NOT_FOUND) << "both sides go";
}

// Compares what a new machine's registry holds with the facts it was made from, first for the
// default 64-bit Windows 10 and then for a 32-bit Windows 7 with another user and locale.
TEST_F(Registry, NewMachineHasTheBaseKeysOfItsFacts) {
  {
    // The braces end this machine's lifetime before the second one is made.
    FreshMachine m;
    const std::wstring nt = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, nt, L"ProductName"), L"Windows 10 Pro");
    // Read through the 32-bit view, so the version keys have to exist in that branch too. Windows
    // 10 keeps 6.3 in this old value and gives its real major version in
    // CurrentMajorVersionNumber.
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, nt, L"CurrentVersion", KEY_WOW64_32KEY), L"6.3");
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, nt, L"CurrentBuildNumber"), L"19045");
    auto major = Read(HKEY_LOCAL_MACHINE, nt, L"CurrentMajorVersionNumber");
    ASSERT_TRUE(major);
    EXPECT_EQ(major->second, Bytes({10, 0, 0, 0}));
    const std::wstring cv = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, cv, L"ProgramFilesDir"), L"C:\\Program Files");
    // The same value name has different data in the two views, so a 32-bit program is led to its
    // own folder.
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, cv, L"ProgramFilesDir", KEY_WOW64_32KEY), L"C:\\Program Files (x86)");
    auto temp = Read(HKEY_CURRENT_USER, L"Environment", L"TEMP");
    ASSERT_TRUE(temp);
    EXPECT_EQ(temp->first, static_cast<DWORD>(REG_EXPAND_SZ));
    EXPECT_EQ(Probe(HKEY_USERS, L".DEFAULT"), ERROR_SUCCESS);
    EXPECT_EQ(Probe(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services"), ERROR_SUCCESS);
    // Volatile Environment has to disappear with the volatile keys, while the user's lasting
    // Environment key stays.
    winsim::DeleteVolatileRegistryKeys();
    EXPECT_EQ(Probe(HKEY_CURRENT_USER, L"Volatile Environment"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Probe(HKEY_CURRENT_USER, L"Environment"), ERROR_SUCCESS);
  }
  {
    FreshMachine m(nlohmann::json{
        {"os", {{"is64", false}, {"major", 6}, {"minor", 1}, {"build", 7601}, {"display_name", "Windows 7"}}},
        {"locale", {{"user", 1031}}},
        {"user", {{"sid", "S-1-5-21-1-2-3-1002"}}}});
    const std::wstring nt = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, nt, L"CurrentVersion"), L"6.1");
    // Windows 7 has no such value, and a 32-bit Windows has no second program folder, so these
    // must be missing rather than empty.
    EXPECT_FALSE(Read(HKEY_LOCAL_MACHINE, nt, L"CurrentMajorVersionNumber"));
    EXPECT_FALSE(Read(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", L"ProgramFilesDir (x86)"));
    // The user locale 1031 comes out as de-DE. It is read below the user's SID and then through
    // HKEY_CURRENT_USER, which must lead to the same keys.
    EXPECT_EQ(ReadText(HKEY_USERS, L"S-1-5-21-1-2-3-1002\\Control Panel\\International", L"LocaleName"), L"de-DE");
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, L"Control Panel\\International", L"LocaleName"), L"de-DE");
  }
}

// Four processes write at the same time, both to keys of their own and to one key they share. The
// parent then counts what is there, so a write that reported success but was lost would show.
TEST_F(Registry, SeveralProcessesWriteAtOnceAndNothingIsLost) {
  FreshMachine m;
  constexpr int kChildren = 4, kEach = 60;
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child counts failures instead of using test macros, because its results would not
      // reach the parent's report. The exit code carries the outcome.
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        std::wstring id = std::to_wstring(c) + L"_" + std::to_wstring(i);
        HKEY k = nullptr;
        failures += RegCreateKeyExW(HKEY_LOCAL_MACHINE, (L"Software\\Tarn\\Race\\Keys\\" + id).c_str(), 0, nullptr, 0,
                                    KEY_WRITE, nullptr, &k, nullptr) != ERROR_SUCCESS;
        // The number tells which child and step wrote it: child 3 at step 59 writes 3059, which is
        // 0x0BF3 and is read back below as F3 0B 00 00.
        DWORD v = static_cast<DWORD>(c * 1000 + i);
        failures += RegSetValueExW(k, L"V", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != ERROR_SUCCESS;
        RegCloseKey(k);
        // All children add values to this one key, where they compete most directly. The ids
        // differ, so no write replaces another and 4 times 60 values must remain.
        failures += RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tarn\\Race\\Shared", id.c_str(), REG_DWORD, &v,
                                    4) != ERROR_SUCCESS;
      }
      // Leaves at once, without running destructors, so the child's copy of the FreshMachine
      // object does not clean up the machine the others still use.
      _exit(failures ? 1 : 0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that was killed by a signal fails here as well as one that counted failures.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  HKEY shared = Create(HKEY_LOCAL_MACHINE, L"Software\\Tarn\\Race\\Shared", KEY_READ);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(shared, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(shared);
  EXPECT_EQ(values, static_cast<DWORD>(kChildren * kEach));
  EXPECT_EQ(SubkeyNames(HKEY_LOCAL_MACHINE, L"Software\\Tarn\\Race\\Keys").size(), static_cast<size_t>(kChildren * kEach));
  auto v = Read(HKEY_LOCAL_MACHINE, L"Software\\Tarn\\Race\\Keys\\3_59", L"V");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->second, Bytes({0xF3, 0x0B, 0, 0}));  // 3059
}

// The same race within one process: four threads write 50 values each to one key through the
// library's shared state.
TEST_F(Registry, ThreadsOfOneProcessShareTheStore) {
  FreshMachine m;
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized. Each thread changes just its own element, so
  // the counters need no lock, and they are read after the joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (DWORD i = 0; i < 50; ++i) {
        std::wstring name = std::to_wstring(t) + L"_" + std::to_wstring(i);
        // Nobody creates the Threads key beforehand, so the call has to make it when missing, even
        // when several threads find it missing at once.
        failures[t] += RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Tarn\\Threads", name.c_str(), REG_DWORD, &i,
                                       4) != ERROR_SUCCESS;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  HKEY k = Create(HKEY_CURRENT_USER, L"Software\\Tarn\\Threads", KEY_READ);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 200u);
  RegCloseKey(k);
}

// A denial set here must also bind a process started afterwards, and it applies to one view of the
// key alone.
TEST_F(Registry, DenialsReachOtherProcesses) {
  FreshMachine m;
  ASSERT_EQ(winsim::DenyRegistryKey(HKEY_LOCAL_MACHINE, L"Software\\Tarn\\Locked", WINSIM_DENY_READ, KEY_WOW64_32KEY),
            ERROR_SUCCESS);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child reports the status as its exit code, of which eight bits survive.
  // ERROR_ACCESS_DENIED is 5 and fits.
  if (pid == 0) _exit(static_cast<int>(Probe(HKEY_LOCAL_MACHINE, L"Software\\WOW6432Node\\Tarn\\Locked")));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), ERROR_ACCESS_DENIED);
  // The denial was set with the 32-bit view, so the key was made below WOW6432Node and the native
  // path has none.
  EXPECT_EQ(Probe(HKEY_LOCAL_MACHINE, L"Software\\Tarn\\Locked"), ERROR_FILE_NOT_FOUND) << "the other view";
  // An empty mask lifts the denial and leaves the key in place, so it can be opened again.
  ASSERT_EQ(winsim::DenyRegistryKey(HKEY_LOCAL_MACHINE, L"Software\\Tarn\\Locked", 0, KEY_WOW64_32KEY), ERROR_SUCCESS);
  EXPECT_EQ(Probe(HKEY_LOCAL_MACHINE, L"Software\\WOW6432Node\\Tarn\\Locked"), ERROR_SUCCESS);
}

namespace {

// The code stays -1 when the tool did not end by an exit of its own.
struct ToolRun {
  int code = -1;
  std::string out, err;
};

// The built tools: $WINSIM_BIN_DIR, else beside this test program (the build's bin).
std::string ToolsDir() {
  std::string dir = winsim::testing::BinDir();
  if (!dir.empty()) return dir;
  char self[4096];
  // readlink does not terminate what it writes, so the string is built from the returned length.
  // On failure the directory is empty, the tool is not found and the test is skipped.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string exe(self, n);
  return exe.substr(0, exe.rfind('/'));
}

// Runs the built `winsim` tool in the test's machine.
ToolRun RunWinsim(const std::vector<std::string>& args) {
  std::string root = winsim::MachineRoot();
  // The variable WINSIM_ROOT points the tool at this test's machine. Arguments are put in single
  // quotes so the shell leaves their backslashes alone, which means an argument must not contain a
  // single quote itself.
  std::string cmd = "WINSIM_ROOT='" + root + "' '" + ToolsDir() + "/winsim'";
  for (const auto& a : args) cmd += " '" + a + "'";
  // The two streams go to files in the machine's root, because std::system returns a status and no
  // output. The next run overwrites them, so they are read before returning.
  cmd += " >'" + root + "/tool.out' 2>'" + root + "/tool.err'";
  ToolRun r;
  int status = std::system(cmd.c_str());
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  r.out = slurp(root + "/tool.out");
  r.err = slurp(root + "/tool.err");
  return r;
}

}  // namespace

// Checks the tool's exit codes and exact output, and reads through the library what the tool
// wrote, so that both are known to work on the same store.
TEST_F(Registry, RegToolSpeaksRegExe) {
  if (access((ToolsDir() + "/winsim").c_str(), X_OK) != 0) GTEST_SKIP() << "the winsim tool is not built";
  FreshMachine m;
  const std::string notFound = "ERROR: The system was unable to find the specified registry key or value.\n";

  // The switch /reg:32 picks the 32-bit view, so the value lands below WOW6432Node. The query
  // there finds it, and the one at the plain path must fail.
  auto add = RunWinsim({"reg", "add", "HKLM\\Software\\X", "/v", "A", "/t", "REG_DWORD", "/d", "5", "/f", "/reg:32"});
  EXPECT_EQ(add.code, 0);
  EXPECT_EQ(add.out, "The operation completed successfully.\n");
  auto found = RunWinsim({"reg", "query", "HKLM\\Software\\WOW6432Node\\X", "/v", "A"});
  EXPECT_EQ(found.code, 0);
  EXPECT_EQ(found.out, "\nHKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\X\n    A    REG_DWORD    0x5\n\n");
  auto missing = RunWinsim({"reg", "query", "HKLM\\Software\\X", "/v", "A"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, notFound);
  EXPECT_EQ(missing.out, "");

  // The library sees what the tool wrote, in the 32-bit branch.
  auto v = Read(HKEY_LOCAL_MACHINE, L"Software\\WOW6432Node\\X", L"A");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->second, Bytes({5, 0, 0, 0}));

  // The tool receives the four characters a\\0b, in which \\0 separates the strings of the list.
  EXPECT_EQ(RunWinsim({"reg", "add", "HKCU\\Software\\T", "/v", "M", "/t", "REG_MULTI_SZ", "/d", "a\\0b"}).code, 0);
  EXPECT_EQ(RunWinsim({"reg", "add", "HKCU\\Software\\T", "/ve", "/d", "def"}).code, 0);
  EXPECT_EQ(RunWinsim({"reg", "add", "HKCU\\Software\\T\\Sub", "/v", "B", "/t", "REG_BINARY", "/d", "0aff"}).code, 0);
  auto multi = Read(HKEY_CURRENT_USER, L"Software\\T", L"M");
  ASSERT_TRUE(multi);
  // The length is given because the text contains NULs and would otherwise end at the first one:
  // a, NUL, b, NUL and the closing NUL make 5 characters.
  EXPECT_EQ(multi->second, Wide(std::wstring(L"a\0b\0\0", 5)));
  auto key = RunWinsim({"reg", "query", "HKCU\\Software\\T"});
  // Without /s the values of the key itself are printed, but its subkey is listed by path alone.
  EXPECT_EQ(key.out,
            "\nHKEY_CURRENT_USER\\Software\\T\n    M    REG_MULTI_SZ    a\\0b\n    (Default)    REG_SZ    def\n\n"
            "HKEY_CURRENT_USER\\Software\\T\\Sub\n");
  auto search = RunWinsim({"reg", "query", "HKCU\\Software\\T", "/v", "B", "/s"});
  EXPECT_EQ(search.out,
            "\nHKEY_CURRENT_USER\\Software\\T\\Sub\n    B    REG_BINARY    0AFF\n\nEnd of search: 1 match(es) found.\n");

  auto top = RunWinsim({"reg", "query", "HKLM"});
  EXPECT_EQ(top.code, 0);
  // Looks for one line rather than comparing the whole output, which depends on what else a new
  // machine has below this root.
  EXPECT_NE(top.out.find("\nHKEY_LOCAL_MACHINE\\SOFTWARE\n"), std::string::npos) << top.out;

  auto del = RunWinsim({"reg", "delete", "HKCU\\Software\\T"});
  EXPECT_EQ(del.code, 0);
  EXPECT_EQ(del.out, "The operation completed successfully.\n");
  // The key had a subkey, so the tool has to delete whole trees.
  EXPECT_EQ(Probe(HKEY_CURRENT_USER, L"Software\\T"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RunWinsim({"reg", "delete", "HKCU\\Software\\T", "/f"}).err, notFound);

  // One example for each way to go wrong: data that is no number, an unknown switch, a switch
  // without its argument and an unknown command.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"reg", "add", "HKLM\\Software\\X", "/t", "REG_DWORD", "/v", "A", "/d", "five"},
           {"reg", "query", "HKLM\\Software", "/bogus"},
           {"reg", "add", "HKLM\\Software\\X", "/v"},
           {"reg", "frobnicate"}}) {
    auto r = RunWinsim(bad);
    EXPECT_EQ(r.code, 1) << bad[1];
    // Searching backwards from position 0 can match just at the start, so the error has to begin
    // with this line and may go on after it.
    EXPECT_EQ(r.err.rfind("ERROR: Invalid syntax.\n", 0), 0u) << r.err;
  }
}
