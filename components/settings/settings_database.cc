/*
 * Keeps keys and their numbers in a SQLite file, preparing a fresh statement for each use. Open
 * must succeed first: it connects, then SetUp chooses the journal mode, creates the tables and
 * checks the layout number; until then lookups and commits report failure. The public operations
 * here hold the mutex for their whole run, while SetUp, Execute and ApplyChanges take no lock and
 * rely on their caller's. Statement and Transaction tie finalising and rollback to scope, so early
 * returns need no cleanup.
 */
#include "settings_database.h"

#include <sqlite3.h>

#include "platform/system.h"

namespace vela::settings {

namespace {

constexpr int kSchemaVersion = 1;

constexpr char kCreateKeys[] =
    "CREATE TABLE IF NOT EXISTS setting_keys("
    " path TEXT NOT NULL COLLATE NOCASE PRIMARY KEY"
    ") WITHOUT ROWID";
constexpr char kCreateValues[] =
    "CREATE TABLE IF NOT EXISTS setting_values("
    " key_path TEXT NOT NULL COLLATE NOCASE,"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " number INTEGER NOT NULL,"
    " PRIMARY KEY(key_path, name)"
    ") WITHOUT ROWID";
constexpr char kSelectKey[] = "SELECT 1 FROM setting_keys WHERE path = ?1";
constexpr char kSelectNumber[] = "SELECT number FROM setting_values WHERE key_path = ?1 AND name = ?2";
// A key present in another case is left as it is: after "Audio", inserting "audio" adds nothing
// and still ends in SQLITE_DONE.
constexpr char kInsertKey[] = "INSERT OR IGNORE INTO setting_keys(path) VALUES (?1)";
// A conflict replaces the number alone, so the name keeps its first spelling.
constexpr char kUpsertNumber[] =
    "INSERT INTO setting_values(key_path, name, number) VALUES (?1, ?2, ?3)"
    " ON CONFLICT(key_path, name) DO UPDATE SET number = excluded.number";
constexpr char kDeleteNumber[] = "DELETE FROM setting_values WHERE key_path = ?1 AND name = ?2";

// One prepared statement, finalised on destruction.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    // A failed preparation shows up later: binds return false and Step returns SQLITE_MISUSE, so
    // callers need not test ok() themselves.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  bool BindText(int index, const std::string& text) {
    return ok() && sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                     SQLITE_TRANSIENT) == SQLITE_OK;
  }
  // Widening to 64 bits keeps large numbers positive: 4294967295 is stored as itself, not as -1.
  bool BindNumber(int index, uint32_t number) {
    return ok() && sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(number)) == SQLITE_OK;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return ok() ? sqlite3_step(stmt_) : SQLITE_MISUSE; }
  sqlite3_int64 ColumnNumber(int column) { return sqlite3_column_int64(stmt_, column); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Rolls back an open transaction unless it was committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {
    // IMMEDIATE takes the write lock now, so any wait for another writer happens here and not
    // halfway through the changes.
    begun_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Transaction() {
    if (begun_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool begun() const { return begun_; }
  bool Commit() {
    if (!begun_) return false;
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    // Cleared only after COMMIT succeeds; after a failed one the destructor still rolls back.
    begun_ = false;
    return true;
  }

 private:
  sqlite3* db_;
  bool begun_ = false;
};

}  // namespace

SettingsDatabase::~SettingsDatabase() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

bool SettingsDatabase::Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ != nullptr) return true;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_NOFOLLOW;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must be closed. Null then
    // lets Open be tried again.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return false;
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (!SetUp()) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return false;
  }
  return true;
}

bool SettingsDatabase::Execute(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// WAL lets readers go on while another connection writes; FULL makes every
// commit reach the disk before it returns.
bool SettingsDatabase::SetUp() {
  // Switching a new file to WAL needs it alone for a moment; a connection
  // opening the same new file at that moment waits and tries again.
  int step = SQLITE_BUSY;
  // Makes up to 10000 / 50 = 200 attempts. The mask drops the extended part of a result code: 517
  // & 0xFF is 5, SQLITE_BUSY.
  for (int attempt = 0; attempt < kBusyTimeoutMs / 50; ++attempt) {
    Statement mode(db_, "PRAGMA journal_mode=WAL");
    step = mode.Step();
    if ((step & 0xFF) != SQLITE_BUSY && (step & 0xFF) != SQLITE_LOCKED) break;
    platform::Sleep(50);
  }
  if (step != SQLITE_ROW) return false;
  // This setting belongs to the connection, not the file, and SQLite does not change it inside a
  // transaction, so it comes first.
  if (!Execute("PRAGMA synchronous=FULL")) return false;
  Transaction transaction(db_);
  if (!transaction.begun()) return false;
  if (!Execute(kCreateKeys) || !Execute(kCreateValues)) return false;
  // A new file reads 0. As the write lock is already held, a second connection opening the same
  // new file waits at BEGIN and then reads 1.
  Statement version(db_, "PRAGMA user_version");
  if (version.Step() != SQLITE_ROW) return false;
  const sqlite3_int64 found = version.ColumnNumber(0);
  if (found == 0) {
    // Written once by the connection that created the tables.
    if (!Execute("PRAGMA user_version=1")) return false;
  } else if (found != kSchemaVersion) {
    // Returning here also rolls back any table created just above.
    return false;  // a store of another layout: leave it alone
  }
  return transaction.Commit();
}

Lookup SettingsDatabase::KeyExists(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return Lookup::kFailed;
  Statement select(db_, kSelectKey);
  if (!select.BindText(1, path)) return Lookup::kFailed;
  switch (select.Step()) {
    case SQLITE_ROW:
      return Lookup::kFound;
    case SQLITE_DONE:
      return Lookup::kMissing;
    default:
      return Lookup::kFailed;
  }
}

Lookup SettingsDatabase::ReadNumber(const std::string& keyPath, const std::string& name,
                                    uint32_t* number) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return Lookup::kFailed;
  Statement select(db_, kSelectNumber);
  if (!select.BindText(1, keyPath) || !select.BindText(2, name)) return Lookup::kFailed;
  switch (select.Step()) {
    case SQLITE_ROW: {
      const sqlite3_int64 stored = select.ColumnNumber(0);
      // Checked before the cast, which would turn 4294967296 into 0; on failure *number stays
      // unwritten.
      if (stored < 0 || stored > UINT32_MAX) return Lookup::kFailed;  // not written by us
      *number = static_cast<uint32_t>(stored);
      return Lookup::kFound;
    }
    case SQLITE_DONE:
      return Lookup::kMissing;
    default:
      return Lookup::kFailed;
  }
}

// Must run inside the caller's transaction, which undoes earlier steps when a later one fails. The
// key row comes first, so even an empty list of changes creates the key.
bool SettingsDatabase::ApplyChanges(const std::string& keyPath,
                                    const std::vector<StagedValue>& changes) {
  Statement key(db_, kInsertKey);
  if (!key.BindText(1, keyPath) || key.Step() != SQLITE_DONE) return false;
  for (const StagedValue& change : changes) {
    if (change.number) {
      Statement upsert(db_, kUpsertNumber);
      if (!upsert.BindText(1, keyPath) || !upsert.BindText(2, change.name) ||
          !upsert.BindNumber(3, *change.number) || upsert.Step() != SQLITE_DONE) {
        return false;
      }
    } else {
      Statement remove(db_, kDeleteNumber);
      if (!remove.BindText(1, keyPath) || !remove.BindText(2, change.name) ||
          remove.Step() != SQLITE_DONE) {
        return false;
      }
    }
  }
  return true;
}

bool SettingsDatabase::Commit(const std::string& keyPath, const std::vector<StagedValue>& changes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return false;
  // Declared after the lock, so a rollback finishes before the mutex is released.
  Transaction transaction(db_);
  if (!transaction.begun()) return false;
  if (!ApplyChanges(keyPath, changes)) return false;
  return transaction.Commit();
}

std::string SettingsDatabase::ErrorText() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The text is copied while the lock is held, because a later SQLite call may overwrite it.
  return db_ != nullptr ? sqlite3_errmsg(db_) : "not open";
}

}  // namespace vela::settings
