#include "registry/store.h"

#include "internal/registry_batch.h"

#include "internal/host.h"
#include "winsim/machine.h"

#include <map>
#include <mutex>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace winsim::registry {

namespace {

std::recursive_mutex g_mutex;
sqlite3* g_db = nullptr;
pid_t g_dbPid = 0;
// The store stands for the system's registry, which a program's exit does not take down: a
// thread still at work while the exit runs the program's destructors keeps its statements.
std::map<const char*, sqlite3_stmt*>& g_stmts = *new std::map<const char*, sqlite3_stmt*>;

// The batches open in this process (under g_mutex, which an open batch holds).
int g_batchDepth = 0;
bool g_batchCall = false;  // a call of the batch has its savepoint open

// This process's id, asked of the kernel once: every call of the store looks at it, and a child
// made by fork forgets the parent's at once.
pid_t g_selfPid = 0;
pid_t SelfPid() {
  static const bool armed = pthread_atfork(nullptr, nullptr, [] { g_selfPid = 0; }) == 0;
  (void)armed;
  if (!g_selfPid) g_selfPid = getpid();
  return g_selfPid;
}

// Objects added here are named in kSchemaReady too.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  folded TEXT NOT NULL,
  class TEXT NOT NULL DEFAULT '',
  volatile INTEGER NOT NULL DEFAULT 0,
  deny INTEGER NOT NULL DEFAULT 0,
  written INTEGER NOT NULL DEFAULT 0,
  UNIQUE(parent, folded));
CREATE TABLE IF NOT EXISTS vals(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  folded TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, folded));
CREATE INDEX IF NOT EXISTS vals_order ON vals(key, seq);
INSERT OR IGNORE INTO keys(id, parent, name, folded) VALUES (1, NULL, 'MACHINE', 'MACHINE'), (2, NULL, 'USER', 'USER');
CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value TEXT);
)sql";

// The objects kSchema makes: a store that has them all and was filled needs no write to be used.
const char* const kSchemaReady =
    "SELECT (SELECT count(*) FROM sqlite_master WHERE name IN ('keys', 'vals', 'vals_order', 'meta')) = 4 "
    "AND EXISTS (SELECT 1 FROM meta WHERE name = 'filled')";

bool g_filling = false;

// Without a write transaction, so that a process that only reads never waits for a writer.
bool SchemaReady() {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(g_db, kSchemaReady, -1, &s, nullptr) != SQLITE_OK) return false;
  const bool ready = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) == 1;
  sqlite3_finalize(s);
  return ready;
}

bool IsFilled() {
  Stmt s("SELECT 1 FROM meta WHERE name = 'filled'");
  return s.Step();
}

void Forget() {
  g_db = nullptr;
  g_stmts.clear();
}

void Close() {
  if (g_db && g_dbPid == SelfPid()) {
    for (auto& entry : g_stmts) sqlite3_finalize(entry.second);
    sqlite3_close_v2(g_db);
  }
  // A connection inherited through fork belongs to the parent: closing it here could
  // checkpoint or remove the WAL under the parent's feet.
  Forget();
}

void Open() {
  if (g_db && g_dbPid == SelfPid()) return;
  if (g_db) Forget();
  static std::once_flag hook;
  std::call_once(hook, [] {
    OnMachineReset([] {
      std::lock_guard<std::recursive_mutex> lock(g_mutex);
      Close();
    });
  });
  std::string path = MachineRoot() + "/registry.db";
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "cannot open registry.db";
    sqlite3_close(db);
    throw StoreError(msg);
  }
  sqlite3_busy_timeout(db, 60000);
  g_db = db;
  g_dbPid = SelfPid();
  try {
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=NORMAL");
    Exec("PRAGMA foreign_keys=ON");
    if (SchemaReady()) return;
    Txn txn(true);
    Exec(kSchema);
    txn.Commit();
  } catch (...) {
    Close();
    throw;
  }
  // A new store gets the machine's base keys, however the machine came to be: in one
  // transaction, each call a savepoint of it as in a batch.
  if (!g_filling && !IsFilled()) {
    g_filling = true;
    ++g_batchDepth;
    try {
      Exec("BEGIN IMMEDIATE");
      FillNewRegistry();
      Exec("INSERT OR IGNORE INTO meta(name, value) VALUES ('filled', '1')");
      Exec("COMMIT");
    } catch (...) {
      if (!sqlite3_get_autocommit(g_db)) sqlite3_exec(g_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    --g_batchDepth;
    g_filling = false;
  }
}

}  // namespace

StoreLock::StoreLock(bool ensureMachine) {
  // The machine first: making a new one takes its lock and fills the registry through us.
  if (ensureMachine) EnsureMachine();
  g_mutex.lock();
}
StoreLock::~StoreLock() { g_mutex.unlock(); }

sqlite3* Store() {
  Open();
  return g_db;
}

void Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(Store(), sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "sqlite error";
    sqlite3_free(err);
    throw StoreError(msg);
  }
}

int64_t LastInsertId() { return sqlite3_last_insert_rowid(Store()); }

int64_t NowFileTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + 116444736000000000LL;
}

Stmt::Stmt(const char* sql) {
  sqlite3* db = Store();
  auto it = g_stmts.find(sql);
  if (it == g_stmts.end()) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) throw StoreError(sqlite3_errmsg(db));
    it = g_stmts.emplace(sql, s).first;
  }
  stmt_ = it->second;
}

Stmt::~Stmt() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Stmt& Stmt::Bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Stmt& Stmt::Bind(int index, const std::string& text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::BindBlob(int index, const std::string& bytes) {
  // A zero-length blob, not NULL, for empty data.
  static const char kEmpty = 0;
  sqlite3_bind_blob(stmt_, index, bytes.empty() ? &kEmpty : bytes.data(), static_cast<int>(bytes.size()),
                    SQLITE_TRANSIENT);
  return *this;
}

bool Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw StoreError(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
}

int64_t Stmt::Int(int column) { return sqlite3_column_int64(stmt_, column); }

std::string Stmt::Text(int column) {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

std::string Stmt::Blob(int column) {
  const void* p = sqlite3_column_blob(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(static_cast<const char*>(p), n) : std::string();
}

Txn::Txn(bool write) {
  if (!sqlite3_get_autocommit(Store())) {  // inside an outer transaction
    if (write && g_batchDepth > 0 && !g_batchCall) {
      Exec("SAVEPOINT call");
      g_batchCall = true;
      savepoint_ = true;
    }
    return;
  }
  Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
  owner_ = true;
}

Txn::~Txn() {
  if (savepoint_) {
    g_batchCall = false;
    if (g_db) sqlite3_exec(g_db, "ROLLBACK TO call; RELEASE call", nullptr, nullptr, nullptr);
  }
  if (owner_ && g_db) sqlite3_exec(g_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Txn::Commit() {
  if (savepoint_) {
    savepoint_ = false;
    g_batchCall = false;
    Exec("RELEASE call");
    return;
  }
  if (!owner_) return;
  Exec("COMMIT");
  owner_ = false;
}

}  // namespace winsim::registry

namespace winsim::detail {

struct RegistryBatch::State {
  registry::StoreLock lock;
  bool owner = false;
};

RegistryBatch::RegistryBatch() {
  try {
    auto state = std::make_unique<State>();
    if (registry::g_batchDepth == 0 && sqlite3_get_autocommit(registry::Store())) {
      registry::Exec("BEGIN IMMEDIATE");
      state->owner = true;
    }
    ++registry::g_batchDepth;
    state_ = std::move(state);
  } catch (const std::exception&) {
    // No store to batch on: each call goes on its own, and fails on its own.
  }
}

RegistryBatch::~RegistryBatch() {
  if (!state_) return;
  --registry::g_batchDepth;
  if (state_->owner && registry::g_db && sqlite3_exec(registry::g_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    sqlite3_exec(registry::g_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void InitNewRegistry() {
  try {
    registry::StoreLock lock;
    registry::Store();  // opening a new store fills it
  } catch (const std::exception&) {
  }
}

}  // namespace winsim::detail
