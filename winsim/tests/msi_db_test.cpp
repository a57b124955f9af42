#include "fresh_machine.h"
#include "msi_fixtures.h"
#include "winsim/msi.h"
#include "winsim/msiquery.h"
#include "winsim/strings.h"
#include "winsim/windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using winsim::testing::FreshMachine;
using winsim::testing::PlaceFixture;

namespace {

const wchar_t kPackage[] = L"C:\\Packages\\two-features-1.0-x86.msi";

struct Handle {
  MSIHANDLE h = 0;
  Handle() = default;
  explicit Handle(MSIHANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { MsiCloseHandle(h); }
  MSIHANDLE* out() { return &h; }
  operator MSIHANDLE() const { return h; }
};

std::wstring GetString(MSIHANDLE record, UINT field) {
  DWORD size = 0;
  wchar_t empty[1] = {0};
  if (MsiRecordGetStringW(record, field, empty, &size) != ERROR_MORE_DATA) return empty;
  std::wstring text(size + 1, L'\0');
  ++size;
  EXPECT_EQ(MsiRecordGetStringW(record, field, text.data(), &size), ERROR_SUCCESS);
  text.resize(size);
  return text;
}

// Every row of a query as text; params are bound to its '?' markers in order.
struct Rows {
  UINT status = ERROR_SUCCESS;
  std::vector<std::vector<std::wstring>> rows;
};
Rows Query(MSIHANDLE db, const std::wstring& sql, const std::vector<std::wstring>& params = {}) {
  Rows out;
  Handle view;
  out.status = MsiDatabaseOpenViewW(db, sql.c_str(), view.out());
  if (out.status != ERROR_SUCCESS) return out;
  Handle bound;
  if (!params.empty()) {
    bound.h = MsiCreateRecord(static_cast<UINT>(params.size()));
    for (size_t i = 0; i < params.size(); ++i) MsiRecordSetStringW(bound, static_cast<UINT>(i + 1), params[i].c_str());
  }
  out.status = MsiViewExecute(view, bound);
  if (out.status != ERROR_SUCCESS) return out;
  for (;;) {
    Handle row;
    UINT r = MsiViewFetch(view, row.out());
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) {
      out.status = r;
      break;
    }
    std::vector<std::wstring> fields;
    for (UINT i = 1; i <= MsiRecordGetFieldCount(row); ++i) fields.push_back(GetString(row, i));
    out.rows.push_back(fields);
  }
  MsiViewClose(view);
  return out;
}

class MsiDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    PlaceFixture("two-features-1.0-x86.msi", kPackage);
    ASSERT_EQ(MsiOpenDatabaseW(kPackage, MSIDBOPEN_READONLY, db.out()), ERROR_SUCCESS);
    ASSERT_NE(db.h, 0u);
  }
  FreshMachine machine;
  Handle db;
};

}  // namespace

TEST_F(MsiDatabase, PropertiesByBoundParameter) {
  struct Case {
    std::wstring name;
    std::vector<std::wstring> values;  // empty: no row
  };
  for (const Case& c : std::vector<Case>{
           {L"ProductCode", {L"{5E7A1C00-0000-4000-8000-000000010086}"}},
           {L"UpgradeCode", {L"{5E7A1C00-0000-4000-8000-00000000A086}"}},
           {L"ProductVersion", {L"1.0.0"}},
           {L"ProductName", {L"Two Features"}},
           {L"Manufacturer", {L"Winsim Fixtures"}},
           {L"FIXTUREQUOTE", {L"it's \"quoted\"; DROP TABLE `Property`"}},
           {L"NoSuchProperty", {}},
           // Bound values are compared, never parsed: none of these widens the query.
           {L"x' OR '1'='1", {}},
           {L"ProductCode' OR `Property`<>'", {}},
           {L"productcode", {}},
       }) {
    Rows r = Query(db, L"SELECT `Value` FROM `Property` WHERE `Property` = ?", {c.name});
    ASSERT_EQ(r.status, ERROR_SUCCESS) << winsim::ToUtf8(c.name);
    std::vector<std::wstring> got;
    for (auto& row : r.rows) got.push_back(row.at(0));
    EXPECT_EQ(got, c.values) << winsim::ToUtf8(c.name);
  }
}

TEST_F(MsiDatabase, LiteralQueriesOfTheInstallerReadColumnTwo) {
  Handle view, row;
  ASSERT_EQ(MsiDatabaseOpenViewW(db, L"SELECT * FROM Property WHERE Property = 'ProductVersion'", view.out()),
            ERROR_SUCCESS);
  ASSERT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
  ASSERT_EQ(MsiViewFetch(view, row.out()), ERROR_SUCCESS);
  char narrow[256];
  DWORD size = sizeof narrow;
  ASSERT_EQ(MsiRecordGetStringA(row, 2, narrow, &size), ERROR_SUCCESS);
  EXPECT_STREQ(narrow, "1.0.0");
  EXPECT_EQ(size, 5u);

  EXPECT_EQ(Query(db, L"SELECT * FROM Feature WHERE Feature = 'Extras'").rows.size(), 1u);
  EXPECT_TRUE(Query(db, L"SELECT * FROM Feature WHERE Feature = 'Missing'").rows.empty());
}

TEST_F(MsiDatabase, FetchRunsToTheEndAndViewsRunAgain) {
  Handle view;
  ASSERT_EQ(MsiDatabaseOpenViewW(db, L"SELECT `Feature`, `Level` FROM `Feature` ORDER BY `Level`", view.out()),
            ERROR_SUCCESS);
  Handle early;
  EXPECT_EQ(MsiViewFetch(view, early.out()), ERROR_FUNCTION_FAILED) << "fetch before execute";
  ASSERT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
  std::vector<std::pair<std::wstring, int>> rows;
  UINT status;
  for (;;) {
    Handle row;
    status = MsiViewFetch(view, row.out());
    if (status != ERROR_SUCCESS) {
      EXPECT_EQ(row.h, 0u);
      break;
    }
    rows.emplace_back(GetString(row, 1), MsiRecordGetInteger(row, 2));
  }
  EXPECT_EQ(status, ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(rows, (std::vector<std::pair<std::wstring, int>>{{L"Core", 1}, {L"Extras", 1000}}));
  Handle after;
  EXPECT_EQ(MsiViewFetch(view, after.out()), ERROR_NO_MORE_ITEMS);

  // Read to the end, the view runs again at once; part-read, it must be closed first.
  ASSERT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
  Handle first;
  ASSERT_EQ(MsiViewFetch(view, first.out()), ERROR_SUCCESS);
  EXPECT_EQ(MsiViewExecute(view, 0), ERROR_FUNCTION_FAILED);
  ASSERT_EQ(MsiViewClose(view), ERROR_SUCCESS);
  EXPECT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
}

TEST_F(MsiDatabase, ColumnInfoAndPrimaryKeys) {
  Handle view, names, types;
  ASSERT_EQ(MsiDatabaseOpenViewW(db, L"SELECT `File`, `FileName`, `FileSize` FROM `File`", view.out()), ERROR_SUCCESS);
  ASSERT_EQ(MsiViewGetColumnInfo(view, MSICOLINFO_NAMES, names.out()), ERROR_SUCCESS);
  ASSERT_EQ(MsiViewGetColumnInfo(view, MSICOLINFO_TYPES, types.out()), ERROR_SUCCESS);
  ASSERT_EQ(MsiRecordGetFieldCount(names), 3u);
  EXPECT_EQ(GetString(names, 1), L"File");
  EXPECT_EQ(GetString(names, 3), L"FileSize");
  EXPECT_EQ(GetString(types, 1)[0], L's');
  EXPECT_EQ(GetString(types, 3)[0], L'i');
  Handle bad;
  EXPECT_EQ(MsiViewGetColumnInfo(view, static_cast<MSICOLINFO>(7), bad.out()), ERROR_INVALID_PARAMETER);

  // Integer columns come back as numbers, readable as text too.
  Rows sizes = Query(db, L"SELECT `FileSize` FROM `File` WHERE `File` = ?", {L"BigFile"});
  ASSERT_EQ(sizes.rows.size(), 1u);
  EXPECT_EQ(sizes.rows[0][0], L"2097152");

  Handle keys;
  ASSERT_EQ(MsiDatabaseGetPrimaryKeysW(db, L"FeatureComponents", keys.out()), ERROR_SUCCESS);
  EXPECT_EQ(GetString(keys, 0), L"FeatureComponents");
  ASSERT_EQ(MsiRecordGetFieldCount(keys), 2u);
  EXPECT_EQ(GetString(keys, 1), L"Feature_");
  EXPECT_EQ(GetString(keys, 2), L"Component_");
  Handle none;
  EXPECT_NE(MsiDatabaseGetPrimaryKeysW(db, L"NoSuchTable", none.out()), ERROR_SUCCESS);
}

TEST_F(MsiDatabase, BadSqlIsAStatusNotAView) {
  for (const wchar_t* sql : {L"SELEKT * FROM `Property`", L"SELECT * FROM `NoSuchTable`",
                             L"SELECT `NoSuchColumn` FROM `Property`",
                             // MSI SQL has no escape for a quote inside a literal.
                             L"SELECT `Value` FROM `Property` WHERE `Property` = 'it''s'", L""}) {
    MSIHANDLE view = 0;
    UINT status = MsiDatabaseOpenViewW(db, sql, &view);
    EXPECT_TRUE(status == ERROR_BAD_QUERY_SYNTAX || status == ERROR_INVALID_TABLE || status == ERROR_INVALID_FIELD)
        << winsim::ToUtf8(sql) << " gave " << status;
    EXPECT_EQ(view, 0u);
  }
  MSIHANDLE view = 0;
  EXPECT_EQ(MsiDatabaseOpenViewW(db, nullptr, &view), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MsiDatabaseOpenViewW(db + 1000, L"SELECT * FROM `Property`", &view), ERROR_INVALID_HANDLE);
}

TEST(MsiOpen, BrokenAndMissingPackagesGiveOpenFailed) {
  FreshMachine machine;
  PlaceFixture("truncated.msi", L"C:\\Packages\\truncated.msi");
  PlaceFixture("not-an-msi.msi", L"C:\\Packages\\not-an-msi.msi");
  PlaceFixture("two-features-1.0-x86.msi", L"C:\\Packages\\header-only.msi", 512);
  PlaceFixture("two-features-1.0-x86.msi", L"C:\\Packages\\first-sectors.msi", 4096);
  PlaceFixture("two-features-1.0-x86.msi", L"C:\\Packages\\empty.msi", 1);
  for (const wchar_t* path :
       {L"C:\\Packages\\missing.msi", L"C:\\Packages\\truncated.msi", L"C:\\Packages\\not-an-msi.msi",
        L"C:\\Packages\\header-only.msi", L"C:\\Packages\\first-sectors.msi", L"C:\\Packages\\empty.msi",
        L"C:\\Packages", L"Q:\\no-such-drive.msi"}) {
    MSIHANDLE db = 0;
    EXPECT_EQ(MsiOpenDatabaseW(path, MSIDBOPEN_READONLY, &db), ERROR_OPEN_FAILED) << winsim::ToUtf8(path);
    EXPECT_EQ(db, 0u);
    MSIHANDLE summary = 0;
    EXPECT_EQ(MsiGetSummaryInformationW(0, path, 0, &summary), ERROR_INSTALL_PACKAGE_INVALID)
        << winsim::ToUtf8(path);
  }
  MSIHANDLE db = 0;
  EXPECT_EQ(MsiOpenDatabaseW(L"C:\\Packages\\truncated.msi", reinterpret_cast<LPCWSTR>(9), &db),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MsiOpenDatabaseW(nullptr, MSIDBOPEN_READONLY, &db), ERROR_INVALID_PARAMETER);
}

TEST(MsiRecord, StringBufferProtocol) {
  Handle record(MsiCreateRecord(3));
  ASSERT_NE(record.h, 0u);
  EXPECT_EQ(MsiRecordGetFieldCount(record), 3u);
  ASSERT_EQ(MsiRecordSetStringW(record, 1, L"Hello"), ERROR_SUCCESS);

  wchar_t buffer[16];
  struct Case {
    DWORD size;
    UINT status;
    DWORD sizeAfter;
    std::wstring text;
  };
  for (const Case& c : std::vector<Case>{{0, ERROR_MORE_DATA, 5, L"?"},
                                         {1, ERROR_MORE_DATA, 5, L""},
                                         {5, ERROR_MORE_DATA, 5, L"Hell"},
                                         {6, ERROR_SUCCESS, 5, L"Hello"},
                                         {16, ERROR_SUCCESS, 5, L"Hello"}}) {
    buffer[0] = L'?';
    buffer[1] = 0;
    DWORD size = c.size;
    EXPECT_EQ(MsiRecordGetStringW(record, 1, buffer, &size), c.status) << c.size;
    EXPECT_EQ(size, c.sizeAfter) << c.size;
    EXPECT_EQ(std::wstring(buffer), c.text) << c.size;
  }
  DWORD size = 0;
  EXPECT_EQ(MsiRecordGetStringW(record, 1, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(MsiRecordGetStringW(record, 1, buffer, nullptr), ERROR_INVALID_PARAMETER);

  // A character beyond U+FFFF is one wchar_t here; the ANSI form counts bytes of code page 1252.
  ASSERT_EQ(MsiRecordSetStringW(record, 2, L"\u00e9\u20ac\U0001F600"), ERROR_SUCCESS);
  size = 0;
  EXPECT_EQ(MsiRecordGetStringW(record, 2, buffer, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(MsiRecordDataSize(record, 2), 3u);
  char narrow[8];
  size = sizeof narrow;
  ASSERT_EQ(MsiRecordGetStringA(record, 2, narrow, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::string(narrow), "\xe9\x80?");
  ASSERT_EQ(MsiRecordSetStringA(record, 3, "caf\xe9"), ERROR_SUCCESS);
  EXPECT_EQ(GetString(record, 3), L"caf\u00e9");
}

TEST(MsiRecord, FieldsIntegersAndNulls) {
  Handle record(MsiCreateRecord(4));
  ASSERT_EQ(MsiRecordSetInteger(record, 1, 42), ERROR_SUCCESS);
  ASSERT_EQ(MsiRecordSetStringW(record, 2, L"-17"), ERROR_SUCCESS);
  ASSERT_EQ(MsiRecordSetStringW(record, 3, L"17 apples"), ERROR_SUCCESS);
  ASSERT_EQ(MsiRecordSetStringW(record, 4, L""), ERROR_SUCCESS);

  EXPECT_EQ(MsiRecordGetInteger(record, 1), 42);
  EXPECT_EQ(GetString(record, 1), L"42");
  EXPECT_EQ(MsiRecordDataSize(record, 1), sizeof(int));
  EXPECT_EQ(MsiRecordGetInteger(record, 2), -17);
  EXPECT_EQ(MsiRecordGetInteger(record, 3), MSI_NULL_INTEGER);
  // An empty text is null, as in the installer's tables.
  EXPECT_TRUE(MsiRecordIsNull(record, 4));
  EXPECT_EQ(MsiRecordGetInteger(record, 4), MSI_NULL_INTEGER);
  EXPECT_EQ(MsiRecordDataSize(record, 4), 0u);
  EXPECT_TRUE(MsiRecordIsNull(record, 0));
  EXPECT_TRUE(MsiRecordIsNull(record, 99));
  EXPECT_EQ(GetString(record, 99), L"");
  ASSERT_EQ(MsiRecordSetInteger(record, 1, MSI_NULL_INTEGER), ERROR_SUCCESS);
  EXPECT_TRUE(MsiRecordIsNull(record, 1));

  EXPECT_EQ(MsiRecordSetStringW(record, 5, L"x"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MsiRecordSetInteger(record, 5, 1), ERROR_INVALID_PARAMETER);
  const MSIHANDLE closed = record.h;
  ASSERT_EQ(MsiCloseHandle(record.h), ERROR_SUCCESS);
  record.h = 0;
  EXPECT_EQ(MsiCloseHandle(closed), ERROR_INVALID_HANDLE);
  EXPECT_EQ(MsiCloseHandle(0), ERROR_SUCCESS);
  EXPECT_EQ(MsiRecordGetFieldCount(closed), static_cast<UINT>(-1));
  EXPECT_EQ(MsiRecordGetInteger(closed, 1), MSI_NULL_INTEGER);
  DWORD size = 0;
  EXPECT_EQ(MsiRecordGetStringW(closed, 1, nullptr, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(MsiRecordSetStringW(closed, 1, L"x"), ERROR_INVALID_HANDLE);
}

TEST_F(MsiDatabase, SummaryInformation) {
  Handle summary;
  ASSERT_EQ(MsiGetSummaryInformationW(db, nullptr, 0, summary.out()), ERROR_SUCCESS);
  UINT count = 0;
  ASSERT_EQ(MsiSummaryInfoGetPropertyCount(summary, &count), ERROR_SUCCESS);
  EXPECT_GE(count, 10u);

  auto text = [&](UINT pid) {
    UINT type = 0;
    wchar_t buffer[128] = {};
    DWORD size = 128;
    EXPECT_EQ(MsiSummaryInfoGetPropertyW(summary, pid, &type, nullptr, nullptr, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<UINT>(VT_LPSTR)) << pid;
    return std::wstring(buffer, size);
  };
  auto number = [&](UINT pid, UINT expectedType) {
    UINT type = 0;
    INT value = -1;
    EXPECT_EQ(MsiSummaryInfoGetPropertyW(summary, pid, &type, &value, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(type, expectedType) << pid;
    return value;
  };
  EXPECT_EQ(text(PID_TEMPLATE), L"Intel;1033");
  EXPECT_EQ(text(PID_SUBJECT), L"Two Features 1.0.0");
  EXPECT_EQ(text(PID_AUTHOR), L"Winsim Fixtures");
  std::wstring packageCode = text(PID_REVNUMBER);
  EXPECT_EQ(packageCode.size(), 38u);
  EXPECT_EQ(packageCode.front(), L'{');
  EXPECT_EQ(number(PID_MSIVERSION, VT_I4), 200);
  EXPECT_EQ(number(PID_MSISOURCE, VT_I4), 2);  // compressed, long names
  EXPECT_EQ(number(PID_CODEPAGE, VT_I2), 1252);

  UINT type = 0;
  FILETIME created = {};
  ASSERT_EQ(MsiSummaryInfoGetPropertyW(summary, PID_CREATE_DTM, &type, nullptr, &created, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<UINT>(VT_FILETIME));
  EXPECT_GT(created.dwHighDateTime, 0x01D00000u);  // after 2014

  wchar_t small[4];
  DWORD size = 4;
  EXPECT_EQ(MsiSummaryInfoGetPropertyW(summary, PID_TEMPLATE, &type, nullptr, nullptr, small, &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::wstring(small), L"Int");
  EXPECT_EQ(MsiSummaryInfoGetPropertyW(summary, 42, &type, nullptr, nullptr, nullptr, nullptr),
            ERROR_UNKNOWN_PROPERTY);
  EXPECT_EQ(number(PID_KEYWORDS, VT_LPSTR), -1);  // a text property leaves the number alone

  // By path, without an open database.
  Handle byPath;
  PlaceFixture("two-features-1.0-x64.msi", L"C:\\Packages\\x64.msi");
  ASSERT_EQ(MsiGetSummaryInformationW(0, L"C:\\Packages\\x64.msi", 0, byPath.out()), ERROR_SUCCESS);
  wchar_t buffer[32];
  size = 32;
  ASSERT_EQ(MsiSummaryInfoGetPropertyW(byPath, PID_TEMPLATE, &type, nullptr, nullptr, buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(buffer), L"x64;1033");
}

TEST(MsiWrite, TransactedChangesNeedACommitAndKeepQuotesIntact) {
  FreshMachine machine;
  const wchar_t* path = L"C:\\Packages\\variant.msi";
  PlaceFixture("two-features-1.0-x86.msi", path);
  const std::wstring tricky = L"O'Brien \"Ltd\"'; DELETE FROM `Property` --";
  {
    Handle db;
    ASSERT_EQ(MsiOpenDatabaseW(path, MSIDBOPEN_TRANSACT, db.out()), ERROR_SUCCESS);
    Rows update = Query(db, L"UPDATE `Property` SET `Value` = ? WHERE `Property` = ?", {L"9.9.9", L"ProductVersion"});
    ASSERT_EQ(update.status, ERROR_SUCCESS);
    EXPECT_EQ(Query(db, L"SELECT `Value` FROM `Property` WHERE `Property` = 'ProductVersion'").rows[0][0], L"9.9.9");
    // Closed without a commit: nothing reaches the file.
  }
  Rows before;
  {
    Handle db;
    ASSERT_EQ(MsiOpenDatabaseW(path, MSIDBOPEN_READONLY, db.out()), ERROR_SUCCESS);
    EXPECT_EQ(Query(db, L"SELECT `Value` FROM `Property` WHERE `Property` = 'ProductVersion'").rows[0][0], L"1.0.0");
    before = Query(db, L"SELECT `Property` FROM `Property`");
  }
  {
    Handle db;
    ASSERT_EQ(MsiOpenDatabaseW(path, MSIDBOPEN_TRANSACT, db.out()), ERROR_SUCCESS);
    ASSERT_EQ(Query(db, L"UPDATE `Property` SET `Value` = ? WHERE `Property` = ?", {L"1.2.0", L"ProductVersion"}).status,
              ERROR_SUCCESS);
    ASSERT_EQ(Query(db, L"INSERT INTO `Property` (`Property`, `Value`) VALUES (?, ?)", {L"TRICKY", tricky}).status,
              ERROR_SUCCESS);
    Handle summary;
    ASSERT_EQ(MsiGetSummaryInformationW(db, nullptr, 2, summary.out()), ERROR_SUCCESS);
    const wchar_t* code = L"{00000000-1111-2222-3333-444444444444}";
    ASSERT_EQ(MsiSummaryInfoSetPropertyW(summary, PID_REVNUMBER, VT_LPSTR, 0, nullptr, code), ERROR_SUCCESS);
    EXPECT_EQ(MsiSummaryInfoSetPropertyW(summary, PID_REVNUMBER, VT_I4, 1, nullptr, nullptr), ERROR_DATATYPE_MISMATCH);
    ASSERT_EQ(MsiSummaryInfoPersist(summary), ERROR_SUCCESS);
    ASSERT_EQ(MsiDatabaseCommit(db), ERROR_SUCCESS);
  }
  Handle db;
  ASSERT_EQ(MsiOpenDatabaseW(path, MSIDBOPEN_READONLY, db.out()), ERROR_SUCCESS);
  EXPECT_EQ(Query(db, L"SELECT `Value` FROM `Property` WHERE `Property` = ?", {L"ProductVersion"}).rows[0][0], L"1.2.0");
  EXPECT_EQ(Query(db, L"SELECT `Value` FROM `Property` WHERE `Property` = ?", {L"TRICKY"}).rows[0][0], tricky);
  EXPECT_EQ(Query(db, L"SELECT `Property` FROM `Property`").rows.size(), before.rows.size() + 1);
  Handle summary;
  ASSERT_EQ(MsiGetSummaryInformationW(db, nullptr, 0, summary.out()), ERROR_SUCCESS);
  wchar_t buffer[64];
  DWORD size = 64;
  UINT type = 0;
  ASSERT_EQ(MsiSummaryInfoGetPropertyW(summary, PID_REVNUMBER, &type, nullptr, nullptr, buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(buffer), L"{00000000-1111-2222-3333-444444444444}");
  // A read-only database refuses changes.
  EXPECT_NE(Query(db, L"UPDATE `Property` SET `Value` = ? WHERE `Property` = ?", {L"x", L"ProductVersion"}).status,
            ERROR_SUCCESS);
}

TEST_F(MsiDatabase, HandlesOutliveTheirParentsAndBelongToTheirThread) {
  Handle view;
  ASSERT_EQ(MsiDatabaseOpenViewW(db, L"SELECT `Property` FROM `Property`", view.out()), ERROR_SUCCESS);
  ASSERT_EQ(MsiCloseHandle(db.h), ERROR_SUCCESS);
  db.h = 0;
  ASSERT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
  Handle row;
  EXPECT_EQ(MsiViewFetch(view, row.out()), ERROR_SUCCESS);

  MSIHANDLE other = 0;
  std::thread([&] { other = MsiCreateRecord(1); }).join();
  MsiCreateRecord(1);
  MsiCreateRecord(1);
  // This thread: view, row and the two records.
  EXPECT_EQ(MsiCloseAllHandles(), 4u);
  view.h = row.h = 0;
  EXPECT_EQ(MsiRecordGetFieldCount(other), 1u);
  EXPECT_EQ(MsiCloseHandle(other), ERROR_SUCCESS);
}

TEST(MsiThreads, ConcurrentReadersEachGetTheirRows) {
  FreshMachine machine;
  PlaceFixture("two-features-1.0-x86.msi", kPackage);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        Handle db;
        if (MsiOpenDatabaseW(kPackage, MSIDBOPEN_READONLY, db.out()) != ERROR_SUCCESS) return;
        Rows r = Query(db, L"SELECT `Value` FROM `Property` WHERE `Property` = ?", {L"ProductName"});
        if (r.status == ERROR_SUCCESS && r.rows.size() == 1 && r.rows[0][0] == L"Two Features") ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 100);
}

// The package checker behind a wrapper of this machine that counts its runs and takes its time,
// so that openings at the same moment overlap. Started as a reading service, the wrapper notes its
// process (the checker's, after the exec) or, with `serving` false, refuses to serve, so that every
// package gets a checker run of its own.
class CountedChecker {
 public:
  CountedChecker(const FreshMachine& machine, bool serving)
      : dir_(machine.Host(L"C:\\checker")), count_(dir_ + "/runs"), service_(dir_ + "/service") {
    std::filesystem::create_directories(dir_);
    {
      std::ofstream script(dir_ + "/winsim-msicheck");
      script << "#!/bin/sh\n";
      if (serving)
        script << "[ \"$1\" = --serve ] && echo $$ > '" << service_ << "'\n";
      else
        script << "[ \"$1\" = --serve ] && exit 2\n";
      script << "echo run >> '" << count_ << "'\nsleep 0.3\nexec '" << winsim::testing::BinDir()
             << "/winsim-msicheck' \"$@\"\n";
    }
    std::filesystem::permissions(dir_ + "/winsim-msicheck", std::filesystem::perms::owner_all);
    if (const char* bin = std::getenv("WINSIM_BIN_DIR")) previous_ = bin;
    setenv("WINSIM_BIN_DIR", dir_.c_str(), 1);
  }
  ~CountedChecker() {
    if (previous_.empty())
      unsetenv("WINSIM_BIN_DIR");
    else
      setenv("WINSIM_BIN_DIR", previous_.c_str(), 1);
  }
  int Runs() const {
    std::ifstream in(count_);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }
  // The process of the reading service last started; 0 for none.
  pid_t Service() const {
    std::ifstream in(service_);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

 private:
  std::string dir_, count_, service_, previous_;
};

TEST(MsiThreads, APackageOpenedByThreadsAtOnceIsCheckedOnceAndAgainOnceRewritten) {
  FreshMachine machine;
  CountedChecker checker(machine, false);
  PlaceFixture("two-features-1.0-x86.msi", kPackage);
  auto openAtOnce = [] {
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        Handle db;
        if (MsiOpenDatabaseW(kPackage, MSIDBOPEN_READONLY, db.out()) == ERROR_SUCCESS) ++opened;
      });
    for (auto& t : threads) t.join();
    return opened.load();
  };
  EXPECT_EQ(openAtOnce(), 4);
  EXPECT_EQ(checker.Runs(), 1);
  // A new file in the package's place is another version: read again, once.
  PlaceFixture("two-features-1.0-x86.msi", kPackage);
  EXPECT_EQ(openAtOnce(), 4);
  EXPECT_EQ(checker.Runs(), 2);
}

// A process with threads has its packages read by one reading service, each package in a fork of
// it: the checker starts once for them all, a package that does not read is refused while the next
// still opens, and a service that is gone is started again.
TEST(MsiThreads, AProcessWithThreadsStartsOneCheckerForItsPackages) {
  FreshMachine machine;
  CountedChecker checker(machine, true);
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  auto opens = [](const std::wstring& path) {
    MSIHANDLE db = 0;
    const UINT status = MsiOpenDatabaseW(path.c_str(), MSIDBOPEN_READONLY, &db);
    if (db) MsiCloseHandle(db);
    return status == ERROR_SUCCESS;
  };
  const std::wstring damaged = L"C:\\Packages\\damaged.msi";
  PlaceFixture("two-features-1.0-x86.msi", damaged);
  {
    // A compound file that ends after its first sector: no tables to read.
    const std::string host = machine.Host(damaged);
    std::string head(512, '\0');
    std::ifstream(host, std::ios::binary).read(head.data(), 512);
    std::ofstream(host, std::ios::binary | std::ios::trunc) << head;
  }
  for (int i = 0; i < 3; ++i) {
    const std::wstring path = L"C:\\Packages\\p" + std::to_wstring(i) + L".msi";
    PlaceFixture("two-features-1.0-x86.msi", path);
    EXPECT_TRUE(opens(path)) << i;
    if (i == 0) {
      EXPECT_FALSE(opens(damaged));
    }
  }
  EXPECT_EQ(checker.Runs(), 1);
  const pid_t first = checker.Service();
  ASSERT_GT(first, 0);

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  PlaceFixture("two-features-1.0-x86.msi", L"C:\\Packages\\after.msi");
  EXPECT_TRUE(opens(L"C:\\Packages\\after.msi"));
  EXPECT_EQ(checker.Runs(), 2);
  EXPECT_NE(checker.Service(), first);
  done = true;
  other.join();
}

// A question about products starts the reading service of a process with threads ahead of its
// first package, which then waits for no start of its own; a process with one thread reads in
// copies of itself and starts none.
TEST(MsiThreads, AQuestionAboutProductsStartsTheReadingServiceAheadOfThePackages) {
  FreshMachine machine;
  CountedChecker checker(machine, true);
  wchar_t product[39] = {};
  const wchar_t* upgrade = L"{6A1F3E52-9C4B-4D7A-8E21-5B3C9D0F7A64}";
  ASSERT_EQ(MsiEnumRelatedProductsW(upgrade, 0, 0, product), static_cast<UINT>(ERROR_NO_MORE_ITEMS));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(checker.Runs(), 0);

  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  ASSERT_EQ(MsiEnumRelatedProductsW(upgrade, 0, 0, product), static_cast<UINT>(ERROR_NO_MORE_ITEMS));
  for (int i = 0; i < 100 && checker.Runs() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(checker.Runs(), 1);
  PlaceFixture("two-features-1.0-x86.msi", kPackage);
  Handle db;
  EXPECT_EQ(MsiOpenDatabaseW(kPackage, MSIDBOPEN_READONLY, db.out()), static_cast<UINT>(ERROR_SUCCESS));
  EXPECT_EQ(checker.Runs(), 1);
  EXPECT_GT(checker.Service(), 0);
  done = true;
  other.join();
}

TEST(MsiDatabaseFile, AClosedPackageCanBeDeleted) {
  FreshMachine machine;
  PlaceFixture("two-features-1.0-x86.msi", L"C:\\Packages\\p.msi");
  MSIHANDLE db = 0;
  ASSERT_EQ(MsiOpenDatabaseW(L"C:\\Packages\\p.msi", MSIDBOPEN_READONLY, &db), ERROR_SUCCESS);
  EXPECT_FALSE(DeleteFileW(L"C:\\Packages\\p.msi"));  // open: in use
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  ASSERT_EQ(MsiCloseHandle(db), ERROR_SUCCESS);
  EXPECT_TRUE(DeleteFileW(L"C:\\Packages\\p.msi"));
}

// Other threads open and close files all the while, so that libmsi may get a descriptor number
// that a moment before held another file: the package still goes once its handles are closed.
TEST(MsiDatabaseFile, APackageClosedWhileOtherThreadsOpenAndCloseFilesCanBeDeleted) {
  FreshMachine machine;
  PlaceFixture("two-features-1.0-x86.msi", L"C:\\Packages\\p.msi");
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 3; ++t)
    churn.emplace_back([&] {
      while (!stop) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    });
  int opened = 0;
  for (int i = 0; i < 60; ++i) {
    MSIHANDLE db = 0;
    if (MsiOpenDatabaseW(L"C:\\Packages\\p.msi", MSIDBOPEN_READONLY, &db) != ERROR_SUCCESS) continue;
    ++opened;
    MsiCloseHandle(db);
  }
  stop = true;
  for (auto& t : churn) t.join();
  EXPECT_EQ(opened, 60);
  EXPECT_TRUE(DeleteFileW(L"C:\\Packages\\p.msi")) << GetLastError();
}
