/*
 * Reads single facts out of an installer package through SQL queries on its tables. Open gives the
 * object one database handle, the lookups borrow it, and Close or the destructor gives it back.
 * The lookups share one helper that opens, executes and fetches a view, then hands the first
 * record to a small reader.
 */
#include "MsiDatabase.h"

#include <winsim/windows.h>

#include <cwctype>
#include <vector>

namespace VeldInstaller {

namespace {

// Runs the query (with an optional string parameter for its one "?") and reads column 2 of the
// first record.
template <class Read>
bool QueryColumn2(MSIHANDLE database, const wchar_t* query, const std::wstring* parameter, Read read) {
  MSIHANDLE view = 0;
  if (MsiDatabaseOpenViewW(database, query, &view) != ERROR_SUCCESS) return false;
  // A record handle of 0 tells MsiViewExecute that the query has no parameters.
  MSIHANDLE params = 0;
  if (parameter) {
    params = MsiCreateRecord(1);
    MsiRecordSetStringW(params, 1, parameter->c_str());
  }
  bool ok = false;
  if (MsiViewExecute(view, params) == ERROR_SUCCESS) {
    MSIHANDLE record = 0;
    if (MsiViewFetch(view, &record) == ERROR_SUCCESS) {
      ok = read(record);
      MsiCloseHandle(record);
    }
  }
  if (params) MsiCloseHandle(params);
  MsiViewClose(view);
  MsiCloseHandle(view);
  return ok;
}

}  // namespace

MsiDatabase::~MsiDatabase() {
  if (handle_) Close();
}

bool MsiDatabase::Open(const std::wstring& path) {
  // The object holds one handle, so the earlier database is closed before the handle is
  // overwritten.
  if (handle_) Close();
  return MsiOpenDatabaseW(path.c_str(), MSIDBOPEN_READONLY, &handle_) == ERROR_SUCCESS;
}

bool MsiDatabase::Close() {
  if (MsiCloseHandle(handle_) != ERROR_SUCCESS) return false;
  // Cleared only after a successful close, so the destructor does not close the same handle again.
  handle_ = 0;
  return true;
}

bool MsiDatabase::GetProductVersion(std::string& version) {
  if (!handle_) return false;
  QueryColumn2(handle_, L"SELECT * FROM Property WHERE Property = 'ProductVersion'", nullptr, [&](MSIHANDLE record) {
    char buffer[256] = {};
    DWORD size = sizeof(buffer);
    if (MsiRecordGetStringA(record, 2, buffer, &size) != ERROR_SUCCESS) return false;
    version = buffer;
    return true;
  });
  // True even without such a row: the caller can tell that only from its unchanged output.
  return true;
}

bool MsiDatabase::GetUpgradeCode(std::wstring& code) {
  if (!handle_) return false;
  QueryColumn2(handle_, L"SELECT * FROM Property WHERE Property = 'UpgradeCode'", nullptr, [&](MSIHANDLE record) {
    wchar_t buffer[512] = {};
    DWORD size = 512;
    if (MsiRecordGetStringW(record, 2, buffer, &size) != ERROR_SUCCESS) return false;
    code = buffer;
    for (auto& c : code) c = static_cast<wchar_t>(std::towupper(c));
    return true;
  });
  return true;
}

bool MsiDatabase::HasFeature(const std::wstring& feature) {
  if (!handle_) return false;
  // The name is a parameter of the query, never part of its text.
  return QueryColumn2(handle_, L"SELECT * FROM Feature WHERE Feature = ?", &feature, [](MSIHANDLE record) {
    // Column 2 is the parent feature, empty for a top-level one, so only the success of the read
    // counts.
    wchar_t buffer[512] = {};
    DWORD size = 512;
    return MsiRecordGetStringW(record, 2, buffer, &size) == ERROR_SUCCESS;
  });
}

}  // namespace VeldInstaller
