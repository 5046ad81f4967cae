// The settings store component bkSet.so, created for real through the
// framework's module loader, with its SQLite file in a temporary state
// directory.
#include "component/settings_store.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "component/component_files.h"
#include "component/ref_ptr.h"
#include "gtest/gtest.h"
#include "platform/system.h"
#include "testing/child_process.h"
#include "testing/test_util.h"
#include "vela/settings.h"

namespace vela {
namespace {

// Parent and child processes both use this path, so what one writes the other can look up.
constexpr char16_t kKeyPath[] = u"Dynamic\\Vela\\Settings\\WebProtection";

// Writes `value` under `name` in a fresh store object and saves it.
Result WriteAndSave(const char16_t* path, const char16_t* name, uint32_t value) {
  RefPtr<ISettingsStore> store;
  Result r = CreateSettingsStore(&store);
  // Creation may give a non-negative result and still leave the store empty, so that case becomes
  // kFwFailure before the pointer is used.
  if (Failed(r) || !store) return Failed(r) ? r : kFwFailure;
  RefPtr<ISettingsKey> key;
  r = store->OpenKey(path, key.Put());
  if (Failed(r)) return r;
  r = key->WriteNumber(name, value);
  if (Failed(r)) return r;
  // WriteNumber has only staged the value in the key; without this save no other store object
  // would see it.
  return store->SaveKey(key.get());
}

// Another process of the product: writes three values and ends.
int WriteThreeValues(const std::vector<std::string>&) {
  // The chain stops at the first write that fails, and the exit code then tells the parent. The
  // three values cover 1, a stored 0 and the largest 32-bit number.
  const bool ok = WriteAndSave(kKeyPath, u"DefsZipInProgress", 1) == kFwSuccess &&
                  WriteAndSave(kKeyPath, u"FullUpdateRequested", 0) == kFwSuccess &&
                  WriteAndSave(kKeyPath, u"Large", 0xFFFFFFFFu) == kFwSuccess;
  return ok ? 0 : 1;
}
// The parent starts this role by the same string, so the two must stay equal.
VELA_CHILD_ROLE("settings-write-three", WriteThreeValues);

// Used by the writer in both processes and by the loop that checks them afterwards, so the counts
// agree.
constexpr int kWrites = 150;

// Writes kWrites values whose names begin with `tag`, each saved at once.
bool WriteAll(char16_t tag) {
  for (int i = 0; i < kWrites; ++i) {
    std::u16string name(1, tag);
    // Decimal digits are ASCII, so widening them one by one is enough: tag 'c' and index 12 give
    // the name "c12", stored below with the value 84.
    for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
    if (WriteAndSave(kKeyPath, name.c_str(), static_cast<uint32_t>(i * 7)) != kFwSuccess) return false;
  }
  return true;
}

// WriteAll in another process, with the tag args[0].
int WriteAllValues(const std::vector<std::string>& args) {
  // The size checks come before args[0][0] is read; a wrong argument list ends with exit code 1,
  // just as a failed write does.
  return args.size() == 1 && args[0].size() == 1 && WriteAll(static_cast<char16_t>(args[0][0])) ? 0 : 1;
}
VELA_CHILD_ROLE("settings-write-all", WriteAllValues);

// Gives each test a state directory of its own, so values saved by one test cannot be found by
// another. The helpers report failures with EXPECT, which does not stop the test, so a returned
// pointer may be empty.
class SettingsStoreTest : public ::testing::Test {
 protected:
  // Set before any store is created, since creation is what puts the database there. A child
  // process has to work on the same directory for the parent to read its values back.
  void SetUp() override { ASSERT_TRUE(platform::SetEnv("VELA_STATE_DIR", state_.path())); }

  static RefPtr<ISettingsStore> NewStore() {
    RefPtr<ISettingsStore> store;
    EXPECT_EQ(CreateSettingsStore(&store), kFwSuccess);
    EXPECT_TRUE(store);
    return store;
  }

  static RefPtr<ISettingsManager> Manager(const RefPtr<ISettingsStore>& store) {
    RefPtr<ISettingsManager> manager;
    EXPECT_EQ(store->QueryInterface(kSettingsManagerInterfaceId, manager.PutVoid()), kFwSuccess);
    return manager;
  }

  // The store opens a path under which nothing was saved yet, unlike the manager's OpenKey, which
  // reports such a key as missing.
  static RefPtr<ISettingsKey> OpenKey(const RefPtr<ISettingsStore>& store, const char16_t* path) {
    RefPtr<ISettingsKey> key;
    EXPECT_EQ(store->OpenKey(path, key.Put()), kFwSuccess);
    return key;
  }


  // A number read through a fresh store object, or the failure code.
  static Result ReadBack(const char16_t* path, const char16_t* name, uint32_t* value) {
    // A new store object has none of the values staged in other keys, so what it reads must have
    // been saved.
    RefPtr<ISettingsStore> store = NewStore();
    if (!store) return kFwFailure;
    RefPtr<ISettingsKey> key = OpenKey(store, path);
    return key->ReadNumber(name, value);
  }

  // A fixture member outlives the local pointers of a test body, so those release their stores and
  // keys before the directory object is destroyed.
  testing::TempDir state_;
};

TEST_F(SettingsStoreTest, CreatedFromTheComponentFileWithItsDatabaseInTheStateDirectory) {
  std::u16string path;
  ASSERT_EQ(LocateComponentFileFixed(kSettingsStoreFile, &path), kFwSuccess);
  RefPtr<ISettingsStore> store = NewStore();
  ASSERT_TRUE(store);
  // The database file is there as soon as the store is created, before any key is opened or
  // written.
  EXPECT_TRUE(std::filesystem::exists(state_.Join(kSettingsDatabaseName)));

  RefPtr<ISettingsManager> manager = Manager(store);
  EXPECT_TRUE(manager);
  // Starts as a non-null value so that the null check below proves QueryInterface cleared it on
  // failure.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(store->QueryInterface(kFactoryInterfaceId, &other), kFwNoInterface);
  EXPECT_EQ(other, nullptr);
}

TEST_F(SettingsStoreTest, AStateDirectoryThatCannotBeMadeFailsTheCreation) {
  const std::string blocker = state_.Join("file");
  testing::WriteFile(blocker, "x");
  // The parent of this path is the regular file just written, so no directory can be created
  // beneath it.
  ASSERT_TRUE(platform::SetEnv("VELA_STATE_DIR", blocker + "/state"));
  RefPtr<ISettingsStore> store;
  EXPECT_TRUE(Failed(CreateSettingsStore(&store)));
  EXPECT_FALSE(store);
}

TEST_F(SettingsStoreTest, AValueNeverWrittenIsMissing) {
  RefPtr<ISettingsStore> store = NewStore();
  RefPtr<ISettingsKey> key = OpenKey(store, kKeyPath);
  // A recognizable start value: still finding 77 after the read shows that a missing value leaves
  // the output untouched.
  uint32_t value = 77;
  EXPECT_EQ(key->ReadNumber(u"FullUpdateRequested", &value), kFwValueMissing);
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(key->ReadNumber(nullptr, &value), kFwInvalidArgument);
  EXPECT_EQ(key->ReadNumber(u"", &value), kFwInvalidArgument);
  EXPECT_EQ(key->ReadNumber(u"x", nullptr), kFwInvalidArgument);
  RefPtr<ISettingsKey> none;
  EXPECT_EQ(store->OpenKey(nullptr, none.Put()), kFwInvalidArgument);
  EXPECT_EQ(store->OpenKey(u"", none.Put()), kFwInvalidArgument);
  EXPECT_EQ(store->SaveKey(nullptr), kFwInvalidArgument);
}

TEST_F(SettingsStoreTest, SavedValuesSurviveTheStoreObjectAndTheProcess) {
  // Written by another process that has ended.
  testing::ChildProcess child("settings-write-three", {});
  ASSERT_TRUE(child.started());
  // The child must have ended before the reads below; otherwise they could run ahead of its
  // writes.
  ASSERT_EQ(child.Wait(120000), 0);

  uint32_t value = 5;
  EXPECT_EQ(ReadBack(kKeyPath, u"DefsZipInProgress", &value), kFwSuccess);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(ReadBack(kKeyPath, u"FullUpdateRequested", &value), kFwSuccess);
  EXPECT_EQ(value, 0u);  // false is a stored 0, not a missing value
  EXPECT_EQ(ReadBack(kKeyPath, u"Large", &value), kFwSuccess);
  EXPECT_EQ(value, 0xFFFFFFFFu);
  // Keys and names compare without regard to ASCII case, as the product's
  // settings paths always have.
  EXPECT_EQ(ReadBack(u"dynamic\\vela\\settings\\webprotection", u"defszipinprogress", &value), kFwSuccess);
  EXPECT_EQ(value, 1u);
  // Another key is another set of values.
  EXPECT_EQ(ReadBack(u"Dynamic\\Vela\\Settings\\Other", u"DefsZipInProgress", &value), kFwValueMissing);
}

// Follows values from staging to saving, comparing what the writing key sees with what a fresh
// store object sees. Names ignore case, so the writes of 1 to "A" and 3 to "a" leave a single
// value, 3.
TEST_F(SettingsStoreTest, WritesLandOnlyWithTheSaveAndAllTogether) {
  RefPtr<ISettingsStore> writer = NewStore();
  RefPtr<ISettingsKey> key = OpenKey(writer, kKeyPath);
  ASSERT_EQ(key->WriteNumber(u"A", 1), kFwSuccess);
  ASSERT_EQ(key->WriteNumber(u"B", 2), kFwSuccess);
  ASSERT_EQ(key->WriteNumber(u"a", 3), kFwSuccess);  // the same value as "A"

  uint32_t value = 0;
  EXPECT_EQ(key->ReadNumber(u"A", &value), kFwSuccess);  // the key sees what it staged
  EXPECT_EQ(value, 3u);
  EXPECT_EQ(ReadBack(kKeyPath, u"A", &value), kFwValueMissing);  // nobody else does yet

  ASSERT_EQ(writer->SaveKey(key.get()), kFwSuccess);
  EXPECT_EQ(ReadBack(kKeyPath, u"A", &value), kFwSuccess);
  EXPECT_EQ(value, 3u);
  EXPECT_EQ(ReadBack(kKeyPath, u"B", &value), kFwSuccess);
  EXPECT_EQ(value, 2u);

  // A deletion is staged like a write: the key itself misses the value at once, and the second
  // save carries the removal to the database.
  ASSERT_EQ(key->DeleteValue(u"B"), kFwSuccess);
  EXPECT_EQ(key->ReadNumber(u"B", &value), kFwValueMissing);
  ASSERT_EQ(writer->SaveKey(key.get()), kFwSuccess);
  EXPECT_EQ(ReadBack(kKeyPath, u"B", &value), kFwValueMissing);
}

TEST_F(SettingsStoreTest, TheManagerOpensOnlyExistingKeysAndCreatesMissingOnes) {
  constexpr char16_t kStatistics[] = u"Dynamic\\Vela\\Settings\\Statistics";
  RefPtr<ISettingsStore> store = NewStore();
  RefPtr<ISettingsManager> manager = Manager(store);
  ASSERT_TRUE(manager);

  RefPtr<ISettingsKey> key;
  // A raw pointer is used because the start value 1 is no real object; a RefPtr holding it would
  // try to release it.
  ISettingsKey* raw = reinterpret_cast<ISettingsKey*>(1);
  EXPECT_EQ(manager->OpenKey(kStatistics, &raw), kFwValueMissing);
  EXPECT_EQ(raw, nullptr);

  ASSERT_EQ(manager->CreateKey(kStatistics, key.Put()), kFwSuccess);
  ASSERT_EQ(manager->SetValue(key.get(), u"AntiPhishingConfigNumURLRules", 12), kFwSuccess);
  // Created, but not there until committed.
  EXPECT_EQ(manager->OpenKey(kStatistics, &raw), kFwValueMissing);
  // A second argument other than 0 is refused without losing the staged value, as the commit with
  // 0 on the same key then succeeds.
  EXPECT_EQ(manager->Commit(key.get(), 1), kFwInvalidArgument);
  ASSERT_EQ(manager->Commit(key.get(), 0), kFwSuccess);

  // The second store object stays open from here on, so it later also shows that a key committed
  // by the first one becomes visible to it.
  RefPtr<ISettingsStore> other = NewStore();
  RefPtr<ISettingsManager> otherManager = Manager(other);
  RefPtr<ISettingsKey> opened;
  ASSERT_EQ(otherManager->OpenKey(kStatistics, opened.Put()), kFwSuccess);
  uint32_t value = 0;
  EXPECT_EQ(otherManager->GetValue(opened.get(), u"AntiPhishingConfigNumURLRules", &value), kFwSuccess);
  EXPECT_EQ(value, 12u);
  EXPECT_EQ(otherManager->GetValue(opened.get(), u"AntiPhishingConfigNumHostnameRules", &value),
            kFwValueMissing);

  // A key committed empty exists all the same.
  RefPtr<ISettingsKey> empty;
  ASSERT_EQ(manager->CreateKey(u"Dynamic\\Empty", empty.Put()), kFwSuccess);
  ASSERT_EQ(manager->Commit(empty.get(), 0), kFwSuccess);
  EXPECT_EQ(otherManager->OpenKey(u"Dynamic\\Empty", opened.Put()), kFwSuccess);

  EXPECT_EQ(manager->SetValue(nullptr, u"x", 1), kFwInvalidArgument);
  EXPECT_EQ(manager->Commit(nullptr, 0), kFwInvalidArgument);
}

TEST_F(SettingsStoreTest, KeysKeepTheirStoreAlive) {
  RefPtr<ISettingsKey> key;
  {
    RefPtr<ISettingsStore> store = NewStore();
    // The store's local pointer goes away at the end of this block, leaving the key to be used
    // without it.
    key = OpenKey(store, kKeyPath);
  }
  ASSERT_EQ(key->WriteNumber(u"Late", 9), kFwSuccess);
  RefPtr<ISettingsStore> saver = NewStore();
  // Any store object of the component saves the key through the key's own
  // connection.
  ASSERT_EQ(saver->SaveKey(key.get()), kFwSuccess);
  uint32_t value = 0;
  EXPECT_EQ(ReadBack(kKeyPath, u"Late", &value), kFwSuccess);
  EXPECT_EQ(value, 9u);
}

// "T<thread>-<index>".
std::u16string ValueName(int thread, int index) {
  // Thread 2 and index 17 give "T2-17"; the dash keeps pairs such as 1, 12 and 11, 2 apart.
  std::u16string name = u"T";
  for (char c : std::to_string(thread) + "-" + std::to_string(index)) name.push_back(static_cast<char16_t>(c));
  return name;
}

TEST_F(SettingsStoreTest, ThreadsShareOneStoreObject) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 40;
  RefPtr<ISettingsStore> store = NewStore();
  RefPtr<ISettingsManager> manager = Manager(store);
  // One counter per thread: no two threads touch the same element, so the increments need no lock.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t; the rest is
    // captured by reference and stays alive until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        RefPtr<ISettingsKey> key;  // each write with a key of its own, as the statistics do
        const std::u16string name = ValueName(t, i);
        if (manager->CreateKey(kKeyPath, key.Put()) != kFwSuccess ||
            manager->SetValue(key.get(), name.c_str(), static_cast<uint32_t>(i)) != kFwSuccess ||
            manager->Commit(key.get(), 0) != kFwSuccess) {
          ++failures[t];
        }
      }
    });
  }
  // Joining first makes the failure counters final and ends the writing before the 160 values (4
  // threads, 40 each) are checked.
  for (std::thread& thread : threads) thread.join();
  RefPtr<ISettingsKey> key = OpenKey(store, kKeyPath);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0);
    for (int i = 0; i < kWrites; ++i) {
      const std::u16string name = ValueName(t, i);
      uint32_t value = 0;
      EXPECT_EQ(key->ReadNumber(name.c_str(), &value), kFwSuccess);
      EXPECT_EQ(value, static_cast<uint32_t>(i));
    }
  }
}

TEST_F(SettingsStoreTest, TwoProcessesWriteAtOnceAndNothingIsLost) {
  // No connection is open in this process when the child starts.
  testing::ChildProcess child("settings-write-all", {"c"});
  ASSERT_TRUE(child.started());
  // The result is kept and asserted only after the wait, so a failed write here does not leave the
  // test while the child is still running.
  const bool parentOk = WriteAll(u'p');
  ASSERT_EQ(child.Wait(120000), 0);
  ASSERT_TRUE(parentOk);

  RefPtr<ISettingsStore> store = NewStore();
  RefPtr<ISettingsKey> key = OpenKey(store, kKeyPath);
  for (char16_t tag : {u'c', u'p'}) {
    for (int i = 0; i < kWrites; ++i) {
      std::u16string name(1, tag);
      for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
      uint32_t value = 0;
      // Stops at the first value lost and prints its name, such as c12, which tells which process
      // wrote it.
      ASSERT_EQ(key->ReadNumber(name.c_str(), &value), kFwSuccess) << static_cast<char>(tag) << i;
      EXPECT_EQ(value, static_cast<uint32_t>(i * 7));
    }
  }
}

}  // namespace
}  // namespace vela
