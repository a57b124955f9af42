// The installer area's objects behind MSIHANDLEs, and the glue to libmsi.
#pragma once

#include "winsim/msi_plan.h"
#include "winsim/msiquery.h"

#include <libgcab.h>
#include <libmsi.h>

#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace winsim::msi {

// One lock for the area: libmsi's objects are not safe to share between threads.
// Held only for the length of one call, never across a UI callback.
std::recursive_mutex& AreaLock();

struct Object {
  virtual ~Object() = default;
};

MSIHANDLE InsertHandle(std::shared_ptr<Object> object);
std::shared_ptr<Object> LookupHandle(MSIHANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandleAs(MSIHANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}
bool RemoveHandle(MSIHANDLE handle);
UINT RemoveHandlesOfThisThread();

// Owns one reference of a GObject.
template <class T>
struct GRef {
  T* p = nullptr;
  GRef() = default;
  explicit GRef(T* o) : p(o) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef(GRef&& o) noexcept : p(o.p) { o.p = nullptr; }
  GRef& operator=(GRef&& o) noexcept {
    if (this != &o) {
      reset();
      p = o.p;
      o.p = nullptr;
    }
    return *this;
  }
  ~GRef() { reset(); }
  void reset(T* o = nullptr) {
    if (p) g_object_unref(p);
    p = o;
  }
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// A cabinet kept in a stream of the package. The cabinet reads from the query's stream, so
// the query stays open until the cabinet is done with.
struct EmbeddedCabinet {
  GRef<LibmsiQuery> query;
  GRef<GCabCabinet> cabinet;
  ~EmbeddedCabinet() {
    if (query) libmsi_query_close(query.get(), nullptr);
  }
};
// Loads the cabinet of the stream of that name (without its '#').
// ERROR_INSTALL_PACKAGE_INVALID when the stream is missing or is no cabinet.
UINT LoadEmbeddedCabinet(LibmsiDatabase* db, const std::string& stream, EmbeddedCabinet* out);
// Whether every cabinet the Media table names as a stream ("#name") is in the package.
bool HasEmbeddedCabinets(const std::wstring& windowsPath);
bool HasEmbeddedCabinetsIn(LibmsiDatabase* db);
// Deletes the streams of the embedded cabinets (the Media table's "#name") from a database open
// for changes, as the installer's cache keeps a package; false when one cannot be deleted.
bool DropEmbeddedCabinets(LibmsiDatabase* db);
// The tables ReadPackage gives, of an open package (all but its path).
UINT ReadPackageTables(LibmsiDatabase* db, Package* package);
// Extracts the files of keys out of the package's embedded cabinets into the host folder dir, each
// under a name of its own ("f0", "f1"...; a cabinet's names never choose a path): *staged gets
// key -> name. The cabinet that failed is named in *cabinet (empty without cabinets).
UINT ExtractEmbeddedFiles(LibmsiDatabase* db, const std::string& dir, const std::set<std::wstring>& keys,
                          std::map<std::wstring, std::string>* staged, std::wstring* cabinet);
// Writes the package without its embedded cabinets to target (both Windows paths), as the
// installer keeps packages in its cache: the tables, summary and other streams stay.
UINT WriteStrippedPackage(const std::wstring& package, const std::wstring& target);
// Whether this process has a single thread, so that a copy of it made by fork finds no lock that
// another thread held.
bool SingleThreaded();
// A process that asks about products reads packages soon after, as an installer does: a question
// starts the package reading service (a process with threads reads through it) in the background
// when none runs, so that the first package does not wait for the service's start.
void PrepareReadings();
// Whether a host file looks like a package (a compound file) before anything reads it.
bool IsPackageFile(const std::string& hostPath);
// The answers of the readings of packages in a process of their own (which every first open of
// a version of a package file waits for): whether one is known, and one made elsewhere (the
// package worker's).
bool ReadingKnown(const struct stat& version);
void NoteReading(const struct stat& version, bool clean);

// Takes the error (and frees it): its Windows status, or fallback when there is none.
UINT TakeStatus(GError** error, UINT fallback);

struct Database : Object {
  GRef<LibmsiDatabase> db;
  bool readOnly = true;
  bool commitOnClose = false;  // MSIDBOPEN_DIRECT and CREATEDIRECT write through
  std::string hostPath;
  // A database changed in place is written to commitTemp by libmsi (which deletes that file
  // when the database closes uncommitted) and then moved over hostPath.
  std::string commitTemp;
  // libmsi keeps the package's file descriptor after its database is freed; we close it ourselves
  // so that a closed package can be moved or deleted, as on Windows.
  std::vector<int> strayDescriptors;
  dev_t strayDev = 0;  // the file they hold
  ino_t strayIno = 0;
  ~Database() override;
};
UINT CommitDatabase(Database& database);

struct Field {
  enum Kind { Null, Int, Text, Stream } kind = Null;
  int number = 0;
  std::wstring text;
  std::vector<unsigned char> bytes;
  size_t readPos = 0;  // MsiRecordReadStream's position
};

struct Record : Object {
  std::vector<Field> fields;  // 0..count
  explicit Record(UINT count) : fields(count + 1) {}
};
MSIHANDLE NewRecordHandle(std::shared_ptr<Record> record);

// Fills a record from a libmsi record; kinds are the column type letters ('s', 'i', 'v'...), one per
// field, or empty when unknown.
std::shared_ptr<Record> FromLibmsi(LibmsiRecord* rec, const std::string& kinds);
GRef<LibmsiRecord> ToLibmsi(const Record& record);

// The text of a field as the installer gives it: numbers in decimal, null as "".
std::wstring FieldText(const Field& field);

// ANSI code page 1252, the code page of the machine's English locale; unmappable characters
// become '?'.
std::string ToAnsi(const std::wstring& text);
std::wstring FromAnsi(const char* text);

// The buffer protocol of the installer's text outputs (counts in characters of Ch).
template <class Ch>
UINT CopyOut(const std::basic_string<Ch>& text, Ch* buffer, DWORD* size) {
  if (!size) return buffer ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  const DWORD length = static_cast<DWORD>(text.size());
  if (!buffer) {
    *size = length;
    return ERROR_SUCCESS;
  }
  if (*size <= length) {
    if (*size > 0) {
      text.copy(buffer, *size - 1);
      buffer[*size - 1] = 0;
    }
    *size = length;
    return ERROR_MORE_DATA;
  }
  text.copy(buffer, length);
  buffer[length] = 0;
  *size = length;
  return ERROR_SUCCESS;
}

// Opens a package for the area's own readers (summary information by path, the planner).
UINT OpenDatabase(const std::wstring& windowsPath, LPCWSTR persist, std::shared_ptr<Database>* out);
// The same, read-only, for the planner and the engine: while one of them keeps a package's
// database, the others get that one rather than opening the file again (a session reads its
// package's tables, media and cabinets through one open).
UINT OpenPackage(const std::wstring& windowsPath, std::shared_ptr<Database>* out);

}  // namespace winsim::msi
