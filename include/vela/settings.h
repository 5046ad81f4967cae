// The settings store component (bkSet): 32-bit numbers under named values of
// keys with paths such as "Dynamic\Vela\Settings\WebProtection".
//
// One object of class kSettingsStoreClassId offers two interfaces:
// ISettingsStore (kSettingsStoreInterfaceId) and ISettingsManager
// (kSettingsManagerInterfaceId). Both hand out ISettingsKey objects. Writes
// to a key are staged in the key object and reach the store only when the
// key is saved (ISettingsStore::SaveKey) or committed
// (ISettingsManager::Commit): each save or commit is one transaction, so
// either every staged value of the key lands or none does. Values outlive
// the process; several processes may use one store at once.
//
// Key paths and value names are zero-terminated UTF-16, compared without
// regard to ASCII case. Results are framework codes: kFwSuccess, or
// kFwValueMissing (0x80000100) for a value or key that does not exist,
// kFwInvalidArgument for a missing argument, kFwFailure when the storage
// fails. A store object may be shared by threads (its storage operations are
// serialised); a key object belongs to one thread at a time.
#ifndef VELA_SETTINGS_H_
#define VELA_SETTINGS_H_

#include <cstdint>

#include "vela/component.h"

namespace vela {

inline constexpr Guid kSettingsStoreClassId = MakeGuid("4F3E0BE1-5FE1-4C22-859B-A6FB7586B828");
inline constexpr Guid kSettingsStoreInterfaceId = MakeGuid("B0A55002-DA4A-473B-AEBB-09795F618EDF");
inline constexpr Guid kSettingsManagerInterfaceId = MakeGuid("AAB487C2-7199-4D92-B6DC-C57A4454FADB");

// One key: its staged writes and reads through to the store.
class ISettingsKey : public IUnknownBase {
 public:
  // *value = the number stored (or staged in this key) under `name`;
  // kFwValueMissing, *value untouched, when there is none.
  virtual Result ReadNumber(const char16_t* name, uint32_t* value) = 0;
  // Stages `value` under `name`; it is stored by the next save or commit.
  virtual Result WriteNumber(const char16_t* name, uint32_t value) = 0;
  // Stages the removal of the value `name` (none there: still kFwSuccess).
  virtual Result DeleteValue(const char16_t* name) = 0;

 protected:
  ~ISettingsKey() = default;
};

// The store as the session handler uses it.
class ISettingsStore : public IUnknownBase {
 public:
  // A key object for `path` with one reference in *key, whether or not the
  // key exists yet; a save creates it.
  virtual Result OpenKey(const char16_t* path, ISettingsKey** key) = 0;
  // Stores the key and its staged values in one transaction.
  virtual Result SaveKey(ISettingsKey* key) = 0;

 protected:
  ~ISettingsStore() = default;
};

// The store as the rule statistics use it.
class ISettingsManager : public IUnknownBase {
 public:
  // The existing key `path` in *key; kFwValueMissing (null in *key) when the
  // key does not exist in the store.
  virtual Result OpenKey(const char16_t* path, ISettingsKey** key) = 0;
  // The key `path` in *key, created by the next commit when missing.
  virtual Result CreateKey(const char16_t* path, ISettingsKey** key) = 0;
  // Stages `value` under `name` in `key`.
  virtual Result SetValue(ISettingsKey* key, const char16_t* name, uint32_t value) = 0;
  // Stores the key and its staged values in one transaction; `flags` must be 0.
  virtual Result Commit(ISettingsKey* key, uint32_t flags) = 0;
  // *value = the number under `name` in `key` (kFwValueMissing when none).
  virtual Result GetValue(ISettingsKey* key, const char16_t* name, uint32_t* value) = 0;

 protected:
  ~ISettingsManager() = default;
};

// The file name of the component's store, in the framework's state directory.
inline constexpr char kSettingsDatabaseName[] = "settings.db";

}  // namespace vela

#endif  // VELA_SETTINGS_H_
