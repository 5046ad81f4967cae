// The storage of the settings component: one SQLite database file with two
// tables, the keys and their 32-bit numbers.
//
//   setting_keys(path)                       one row per key
//   setting_values(key_path, name, number)   one row per value
//
// Paths and names are UTF-8 and compared without regard to ASCII case. The
// database runs in WAL mode with a busy timeout, so several connections (of
// this process or of others) may read and write at once; a commit is one
// IMMEDIATE transaction. One connection per object; its operations are
// serialised, so several threads may share the object. Every statement takes
// its values as bound parameters.
#ifndef VELA_COMPONENTS_SETTINGS_SETTINGS_DATABASE_H_
#define VELA_COMPONENTS_SETTINGS_SETTINGS_DATABASE_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace vela::settings {

// One staged change of a key: a number to store, or (no number) a removal.
struct StagedValue {
  std::string name;
  std::optional<uint32_t> number;
};

enum class Lookup { kFound, kMissing, kFailed };

class SettingsDatabase {
 public:
  // How long a statement waits for another connection's lock.
  static constexpr int kBusyTimeoutMs = 10000;

  SettingsDatabase() = default;
  ~SettingsDatabase();
  SettingsDatabase(const SettingsDatabase&) = delete;
  SettingsDatabase& operator=(const SettingsDatabase&) = delete;

  // Opens (creating when missing) the database at `path` and its tables.
  // False when the file cannot be opened or set up.
  bool Open(const std::string& path);
  bool IsOpen() const { return db_ != nullptr; }

  Lookup KeyExists(const std::string& path);
  Lookup ReadNumber(const std::string& keyPath, const std::string& name, uint32_t* number);
  // In one transaction: creates the key when missing and applies `changes`
  // in order. False (nothing changed) when any step fails.
  bool Commit(const std::string& keyPath, const std::vector<StagedValue>& changes);

  // The last SQLite error text of the connection, for traces and tests.
  std::string ErrorText();

 private:
  bool Execute(const char* sql);
  bool SetUp();
  bool ApplyChanges(const std::string& keyPath, const std::vector<StagedValue>& changes);

  std::mutex mutex_;  // one statement or transaction at a time on the connection
  sqlite3* db_ = nullptr;
};

}  // namespace vela::settings

#endif  // VELA_COMPONENTS_SETTINGS_SETTINGS_DATABASE_H_
