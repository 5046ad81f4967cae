// The handler's flags in the real settings store (bkSet.so with its SQLite
// file in a temporary state directory).
#include "handler/handler_settings.h"

#include <sqlite3.h>

#include <optional>
#include <string>

#include "component/settings_store.h"
#include "gtest/gtest.h"
#include "handler/handler_trace.h"
#include "testing/test_util.h"
#include "testing/trace_capture.h"
#include "trace/message_ids.h"
#include "vela/settings.h"

namespace vela {
namespace {

namespace ht = handler_trace;
const Guid& kId = trace::ids::kHandler;
using testing::TraceCapture;

// Gives each test a temporary state directory with VELA_STATE_DIR pointing to it, so the flags of
// one test do not show up in another.
class HandlerSettingsTest : public ::testing::Test {
 protected:
  // The number stored under `name`, read through a store object of its own.
  static std::optional<uint32_t> Stored(const char16_t* name) {
    // A store or key that fails to open and a number that is absent all give nullopt, which never
    // equals 0u. A check against 0u therefore proves that a zero was really stored.
    RefPtr<ISettingsStore> store;
    if (Failed(CreateSettingsStore(&store)) || !store) return std::nullopt;
    RefPtr<ISettingsKey> key;
    if (Failed(store->OpenKey(kHandlerSettingsKey, key.Put()))) return std::nullopt;
    uint32_t value = 0;
    if (key->ReadNumber(name, &value) != kFwSuccess) return std::nullopt;
    return value;
  }

  // Makes the store's database refuse every write of a value, as a full or
  // failing disk would.
  void RefuseWrites() {
    sqlite3* db = nullptr;
    // The table setting_values must already exist, so a test has to store a flag before calling
    // this; on an empty database the CREATE TRIGGER statements would fail.
    ASSERT_EQ(sqlite3_open(state_.Join(kSettingsDatabaseName).c_str(), &db), SQLITE_OK);
    // Triggers are kept in the database file, so they also bind the store's own connection after
    // this one closes. Both INSERT and UPDATE are covered because saving a flag may add a row or
    // change one.
    const char* sql =
        "CREATE TRIGGER refuse_insert BEFORE INSERT ON setting_values"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END;"
        "CREATE TRIGGER refuse_update BEFORE UPDATE ON setting_values"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END;";
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  // The order of these members matters: stateEnv_ reads state_.path() while it is initialised, and
  // handler_ is destroyed first, letting go of its store before the directory goes.
  testing::TempDir state_;
  testing::ScopedEnv stateEnv_{"VELA_STATE_DIR", state_.path()};
  HandlerState handler_;
};

TEST_F(HandlerSettingsTest, AValueNeverWrittenReadsFalse) {
  TraceCapture capture;
  // Starts as true so that the false seen below must have been written by the call.
  bool value = true;
  EXPECT_EQ(GetFullUpdateRequested(handler_, &value), kOk);
  EXPECT_FALSE(value);
  EXPECT_EQ(capture.Count(kId, ht::kGetFullUpdateRequested), 1u);
  EXPECT_EQ(capture.Count(kId, ht::kGetStoreCreated), 1u);
  ASSERT_EQ(capture.Find(kId, ht::kGetMissing, trace::Level::kInformation).size(), 1u);
  EXPECT_EQ(capture.Find(kId, ht::kGetMissing, trace::Level::kInformation)[0].arguments[0],
            trace::Argument(std::u16string(kFullUpdateRequestedName)));
  EXPECT_EQ(capture.Find(kId, ht::kGetResult, trace::Level::kInformation)[0].arguments[0],
            trace::Argument(uint32_t{0}));

  // The store is kept for the next use.
  EXPECT_TRUE(handler_.settingsStore);
  EXPECT_EQ(GetFullUpdateRequested(handler_, &value), kOk);
  EXPECT_EQ(capture.Count(kId, ht::kGetStoreExisted), 1u);
  EXPECT_EQ(capture.Count(kId, ht::kGetStoreCreated), 1u);
}

TEST_F(HandlerSettingsTest, WritingStoresOneOrZeroUnderTheKey) {
  TraceCapture capture;
  EXPECT_EQ(SetFullUpdateRequested(handler_, true), kOk);
  EXPECT_EQ(Stored(kFullUpdateRequestedName), 1u);
  // False is the number 0, not a removal of the value.
  EXPECT_EQ(SetFullUpdateRequested(handler_, false), kOk);
  EXPECT_EQ(Stored(kFullUpdateRequestedName), 0u);

  const auto written = capture.Find(kId, ht::kSetWritten, trace::Level::kInformation);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].arguments[0], trace::Argument(uint32_t{0}));
  EXPECT_EQ(written[1].arguments[1], trace::Argument(std::u16string(kFullUpdateRequestedName)));
  // This trace carries the text "false", while the written trace above carries the number 0.
  EXPECT_EQ(capture.Find(kId, ht::kSetFullUpdateRequested, trace::Level::kInformation)[1].arguments[0],
            trace::Argument(std::u16string(u"false")));
  // Two writes through one handler: the first creates the store, the second finds it. Stored
  // bypasses the handler's functions and adds nothing to these counts.
  EXPECT_EQ(capture.Count(kId, ht::kSetStoreCreated), 1u);
  EXPECT_EQ(capture.Count(kId, ht::kSetStoreExisted), 1u);
  EXPECT_EQ(capture.Count(kId, ht::kSetSaved), 2u);
  EXPECT_EQ(capture.Count(kId, ht::kSetResult), 2u);

  // A second handler reads what the first wrote.
  HandlerState other;
  // Its settingsStore starts empty, so it has to open a store of its own and cannot lean on the
  // one handler_ keeps.
  bool value = true;
  EXPECT_EQ(GetFullUpdateRequested(other, &value), kOk);
  EXPECT_FALSE(value);
  EXPECT_EQ(SetDefsZipInProgress(handler_, true), kOk);
  EXPECT_EQ(GetHandlerFlag(other, kDefsZipInProgressName, &value), kOk);
  EXPECT_TRUE(value);
  const auto read = capture.Find(kId, ht::kGetRead, trace::Level::kInformation);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].arguments[0], trace::Argument(std::u16string(kDefsZipInProgressName)));
  EXPECT_EQ(read[1].arguments[1], trace::Argument(std::u16string(u"true")));
  EXPECT_EQ(capture.Count(kId, ht::kSetDefsZipInProgress), 1u);
}

TEST_F(HandlerSettingsTest, AFailingSaveIsAnUnexpectedFailure) {
  // Creates the table for the triggers and leaves a 0 for the last check to find. The capture
  // starts later, so it counts the failing call alone.
  ASSERT_EQ(SetDefsZipInProgress(handler_, false), kOk);
  RefuseWrites();
  TraceCapture capture;
  EXPECT_EQ(SetDefsZipInProgress(handler_, true), kEUnexpected);
  // Setting the number still succeeds; the refusal surfaces only at the save, so a written trace
  // does not mean the value was kept.
  EXPECT_EQ(capture.Count(kId, ht::kSetWritten), 1u);
  EXPECT_EQ(capture.Find(kId, ht::kSetNotSaved, trace::Level::kError).size(), 1u);
  EXPECT_EQ(capture.Count(kId, ht::kSetSaved), 0u);
  EXPECT_EQ(capture.Find(kId, ht::kSetResult, trace::Level::kInformation)[0].arguments[0],
            trace::Argument(static_cast<uint32_t>(kEUnexpected)));
  EXPECT_EQ(Stored(kDefsZipInProgressName), 0u);
}

TEST_F(HandlerSettingsTest, AStoreThatCannotBeCreatedIsAFailure) {
  // The state directory's path is taken by a file.
  testing::WriteFile(state_.Join("taken"), "not a directory");
  // Must come before the first use of handler_, because a store already kept there would be reused
  // and the bad path never tried.
  testing::ScopedEnv env("VELA_STATE_DIR", state_.Join("taken"));
  TraceCapture capture;
  EXPECT_EQ(SetFullUpdateRequested(handler_, true), kEFail);
  EXPECT_EQ(capture.Find(kId, ht::kSetNoStore, trace::Level::kError).size(), 1u);
  bool value = true;
  EXPECT_EQ(GetFullUpdateRequested(handler_, &value), kEFail);
  // Unlike a missing value, which reads as false, a failure leaves the caller's variable as it
  // was.
  EXPECT_TRUE(value);
  EXPECT_EQ(capture.Find(kId, ht::kGetNoStore, trace::Level::kError).size(), 1u);
  EXPECT_EQ(capture.Count(kId, ht::kSetResult), 1u);
  EXPECT_EQ(capture.Count(kId, ht::kGetResult), 1u);
  // Nothing is kept after a failed creation, which is why the read above tried again and traced
  // its own error.
  EXPECT_FALSE(handler_.settingsStore);
}

}  // namespace
}  // namespace vela
