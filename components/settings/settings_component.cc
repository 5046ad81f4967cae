// bkSet.so: the settings store component. One store object per creation,
// each with its own connection to the database file "settings.db" in the
// framework's state directory; key objects keep their store alive.
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "component/class_factory.h"
#include "component/component_object.h"
#include "component/ref_ptr.h"
#include "platform/file.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "settings_database.h"
#include "vela/export.h"
#include "vela/settings.h"

namespace vela::settings {

namespace {

// Answered only by this module's key objects: lets the store find the key
// behind an ISettingsKey handed back to it.
constexpr Guid kKeyObjectId = MakeGuid("6D2E41A8-0B7C-4E53-9A1F-3C84D5E29B70");

// Null or empty text is no name.
bool ToUtf8(const char16_t* text, std::string* out) {
  if (text == nullptr || text[0] == 0) return false;
  *out = platform::Utf16ToUtf8(text);
  return true;
}

// Staged values are keyed as the database compares names: ASCII case folded.
std::string FoldCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class SettingsStore;

class SettingsKey final : public ComponentObject, public ISettingsKey {
 public:
  SettingsKey(SettingsStore* store, ISettingsStore* storeRef, std::string path)
      : store_(store), storeRef_(storeRef), path_(std::move(path)) {}

  Result QueryInterface(const Guid& iid, void** out) override {
    return AnswerInterface<ISettingsKey>(this, iid, {kBaseInterfaceId, kKeyObjectId}, out);
  }
  uint64_t AddRef() override { return AddRefObject(); }
  uint64_t Release() override { return ReleaseObject(); }

  Result ReadNumber(const char16_t* name, uint32_t* value) override;
  Result WriteNumber(const char16_t* name, uint32_t value) override { return Stage(name, value); }
  Result DeleteValue(const char16_t* name) override { return Stage(name, std::nullopt); }

  // Stores the key and the staged values; they stay staged when that fails.
  Result Save();

 private:
  Result Stage(const char16_t* name, std::optional<uint32_t> number) {
    std::string utf8;
    if (!ToUtf8(name, &utf8)) return kFwInvalidArgument;
    StagedValue& staged = staged_[FoldCase(utf8)];
    staged.name = std::move(utf8);
    staged.number = number;
    return kFwSuccess;
  }

  SettingsStore* store_;
  RefPtr<ISettingsStore> storeRef_;  // keeps the store and its connection alive
  std::string path_;
  std::map<std::string, StagedValue> staged_;
};

// Both interfaces have an OpenKey of the same form and different meaning;
// each adapter routes its own to a separately named operation.
class StoreInterface : public ISettingsStore {
 public:
  Result OpenKey(const char16_t* path, ISettingsKey** key) final { return StoreOpenKey(path, key); }
  virtual Result StoreOpenKey(const char16_t* path, ISettingsKey** key) = 0;

 protected:
  ~StoreInterface() = default;
};

class ManagerInterface : public ISettingsManager {
 public:
  Result OpenKey(const char16_t* path, ISettingsKey** key) final { return ManagerOpenKey(path, key); }
  virtual Result ManagerOpenKey(const char16_t* path, ISettingsKey** key) = 0;

 protected:
  ~ManagerInterface() = default;
};

class SettingsStore final : public ComponentObject, public StoreInterface, public ManagerInterface {
 public:
  // Opens the database; a store without one is never handed out.
  Result Initialize() override {
    const std::string dir = platform::StateDirectory();
    if (dir.empty()) return kFwNotFound;
    if (!database_.Open(platform::JoinPath(dir, kSettingsDatabaseName))) return kFwFailure;
    return kFwSuccess;
  }

  Result QueryInterface(const Guid& iid, void** out) override {
    if (iid == kSettingsManagerInterfaceId) {
      return AnswerInterface<ISettingsManager>(this, iid, {kSettingsManagerInterfaceId}, out);
    }
    return AnswerInterface<ISettingsStore>(this, iid, {kBaseInterfaceId, kSettingsStoreInterfaceId}, out);
  }
  uint64_t AddRef() override { return AddRefObject(); }
  uint64_t Release() override { return ReleaseObject(); }

  // ISettingsStore
  Result StoreOpenKey(const char16_t* path, ISettingsKey** key) override {
    return MakeKey(path, /*mustExist=*/false, key);
  }
  Result SaveKey(ISettingsKey* key) override { return Commit(key, 0); }

  // ISettingsManager
  Result ManagerOpenKey(const char16_t* path, ISettingsKey** key) override {
    return MakeKey(path, /*mustExist=*/true, key);
  }
  Result CreateKey(const char16_t* path, ISettingsKey** key) override {
    return MakeKey(path, /*mustExist=*/false, key);
  }
  Result SetValue(ISettingsKey* key, const char16_t* name, uint32_t value) override {
    if (key == nullptr) return kFwInvalidArgument;
    return key->WriteNumber(name, value);
  }
  Result Commit(ISettingsKey* key, uint32_t flags) override {
    if (flags != 0) return kFwInvalidArgument;
    RefPtr<SettingsKey> own = KeyObject(key);
    if (!own) return kFwInvalidArgument;
    return own->Save();
  }
  Result GetValue(ISettingsKey* key, const char16_t* name, uint32_t* value) override {
    if (key == nullptr) return kFwInvalidArgument;
    return key->ReadNumber(name, value);
  }

  SettingsDatabase& database() { return database_; }

 private:
  // The key object of this module behind `key`, with a reference; empty for
  // any other object.
  static RefPtr<SettingsKey> KeyObject(ISettingsKey* key) {
    RefPtr<SettingsKey> own;
    if (key == nullptr) return own;
    void* found = nullptr;
    if (Failed(key->QueryInterface(kKeyObjectId, &found)) || found == nullptr) return own;
    return RefPtr<SettingsKey>::Adopt(static_cast<SettingsKey*>(static_cast<ISettingsKey*>(found)));
  }

  Result MakeKey(const char16_t* path, bool mustExist, ISettingsKey** key);

  SettingsDatabase database_;
};

Result SettingsStore::MakeKey(const char16_t* path, bool mustExist, ISettingsKey** key) {
  if (key == nullptr) return kFwInvalidArgument;
  *key = nullptr;
  std::string utf8;
  if (!ToUtf8(path, &utf8)) return kFwInvalidArgument;
  if (mustExist) {
    switch (database_.KeyExists(utf8)) {
      case Lookup::kFound:
        break;
      case Lookup::kMissing:
        return kFwValueMissing;
      case Lookup::kFailed:
        return kFwFailure;
    }
  }
  auto* object = new (std::nothrow) SettingsKey(this, static_cast<ISettingsStore*>(this), std::move(utf8));
  if (object == nullptr) return kFwOutOfMemory;
  *key = object;
  object->AddRef();
  return kFwSuccess;
}

Result SettingsKey::ReadNumber(const char16_t* name, uint32_t* value) {
  std::string utf8;
  if (!ToUtf8(name, &utf8) || value == nullptr) return kFwInvalidArgument;
  auto staged = staged_.find(FoldCase(utf8));
  if (staged != staged_.end()) {
    if (!staged->second.number) return kFwValueMissing;
    *value = *staged->second.number;
    return kFwSuccess;
  }
  switch (store_->database().ReadNumber(path_, utf8, value)) {
    case Lookup::kFound:
      return kFwSuccess;
    case Lookup::kMissing:
      return kFwValueMissing;
    case Lookup::kFailed:
      break;
  }
  return kFwFailure;
}

Result SettingsKey::Save() {
  std::vector<StagedValue> changes;
  changes.reserve(staged_.size());
  for (const auto& [folded, change] : staged_) changes.push_back(change);
  if (!store_->database().Commit(path_, changes)) return kFwFailure;
  staged_.clear();
  return kFwSuccess;
}

}  // namespace

}  // namespace vela::settings

VELA_EXPORT vela::Result GetFactory(const vela::Guid* classId, vela::IComponentFactory** out) {
  using Factory = vela::ClassFactory<vela::settings::SettingsStore>;
  return vela::GetClassFactory<Factory>(vela::kSettingsStoreClassId, classId, out);
}

VELA_EXPORT uint32_t GetObjectCount() { return vela::LiveObjectCount(); }
