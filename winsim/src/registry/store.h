// The registry's store: one SQLite connection per process on <root>/registry.db, shared by
// the machine's processes (WAL, busy time-out, BEGIN IMMEDIATE for every change).
#pragma once

#include "winsim/registry.h"

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace winsim::registry {

// Ends an operation with a Windows status.
struct Status {
  LONG code;
};
struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr int64_t kMachineNode = 1;  // HKEY_LOCAL_MACHINE
constexpr int64_t kUsersNode = 2;    // HKEY_USERS

// Opens the connection of this process when needed (after EnsureMachine). Callers hold StoreLock.
sqlite3* Store();

class StoreLock {
 public:
  // ensureMachine: false only where the machine must not be made (hooks of a machine reset).
  explicit StoreLock(bool ensureMachine = true);
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
};

// A prepared statement, cached per connection by its text's address. Not re-entrant:
// collect rows before running the same statement again.
class Stmt {
 public:
  explicit Stmt(const char* sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& Bind(int index, int64_t value);
  Stmt& Bind(int index, const std::string& text);
  Stmt& BindBlob(int index, const std::string& bytes);
  bool Step();  // true while there is a row
  int64_t Int(int column);
  std::string Text(int column);
  std::string Blob(int column);

 private:
  sqlite3_stmt* stmt_;
};

// A transaction; nested ones join the outer one. Write transactions take the write lock at once.
// In a batch (internal/registry_batch.h) the outermost write transaction of each call is a
// savepoint of the batch's transaction instead.
class Txn {
 public:
  explicit Txn(bool write);
  ~Txn();
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  void Commit();

 private:
  bool owner_ = false;
  bool savepoint_ = false;
};

// The base keys of a new machine; run once, by whichever process opens a new store first.
void FillNewRegistry();

void Exec(const char* sql);
int64_t LastInsertId();
// FILETIME of now, as one 64-bit count of 100 ns since 1601.
int64_t NowFileTime();

}  // namespace winsim::registry
