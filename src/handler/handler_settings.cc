/*
 * Stores and fetches the handler's yes/no flags as numbers under one settings key. The public
 * functions trace the request and its result around WriteFlag and ReadFlag, which obtain the
 * store, open the key and do the access. The store is created on first use and kept in the
 * HandlerState for later calls; the key is opened anew each time. Callers get only a coarse code,
 * while the underlying result goes to the trace.
 */
#include "handler/handler_settings.h"

#include "component/settings_store.h"
#include "handler/handler_trace.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {

namespace {

namespace ht = handler_trace;
const Guid& kId = trace::ids::kHandler;

const char* BoolText(bool value) { return value ? "true" : "false"; }

// The traces of obtaining the store, which differ between writing and reading.
struct StoreTraces {
  uint16_t created;
  uint16_t notCreated;
  uint16_t existed;
};
constexpr StoreTraces kWriting{ht::kSetStoreCreated, ht::kSetNoStore, ht::kSetStoreExisted};
constexpr StoreTraces kReading{ht::kGetStoreCreated, ht::kGetNoStore, ht::kGetStoreExisted};

// The store of the handler, created on first use; false (0x80004005 for the
// caller) when it cannot be had.
bool ObtainStore(HandlerState& state, const StoreTraces& traces) {
  if (state.settingsStore) {
    trace::Info(kId, traces.existed);
    return true;
  }
  const Result r = CreateSettingsStore(&state.settingsStore);
  // A success that yields no store counts as a failure. The reset keeps the state empty, so the
  // next call tries the creation again.
  if (Failed(r) || !state.settingsStore) {
    state.settingsStore.Reset();
    trace::Error(kId, traces.notCreated, r);
    return false;
  }
  trace::Info(kId, traces.created);
  return true;
}

// Returns kEFail when there is no store and kEUnexpected when a later step fails.
Result WriteFlag(HandlerState& state, const char16_t* name, bool value) {
  if (!ObtainStore(state, kWriting)) return kEFail;
  RefPtr<ISettingsKey> key;
  Result r = state.settingsStore->OpenKey(kHandlerSettingsKey, key.Put());
  if (Failed(r) || !key) {
    trace::Error(kId, ht::kSetKeyNotOpened, kHandlerSettingsKey, r);
    return kEUnexpected;
  }
  trace::Info(kId, ht::kSetKeyOpened, kHandlerSettingsKey);
  const uint32_t number = value ? 1 : 0;
  r = key->WriteNumber(name, number);
  if (Failed(r)) {
    trace::Error(kId, ht::kSetNotWritten, number, name, r);
    return kEUnexpected;
  }
  trace::Info(kId, ht::kSetWritten, number, name);
  // The write counts only once the key is saved: if this fails, the caller gets kEUnexpected
  // although WriteNumber succeeded.
  r = state.settingsStore->SaveKey(key.get());
  if (Failed(r)) {
    trace::Error(kId, ht::kSetNotSaved, r);
    return kEUnexpected;
  }
  trace::Info(kId, ht::kSetSaved);
  return kOk;
}

// Sets *value only when it returns kOk; after a failure the caller's variable is unchanged. Any
// number but 0 reads as true, so a stored 2 does as well.
Result ReadFlag(HandlerState& state, const char16_t* name, bool* value) {
  if (!ObtainStore(state, kReading)) return kEFail;
  RefPtr<ISettingsKey> key;
  Result r = state.settingsStore->OpenKey(kHandlerSettingsKey, key.Put());
  if (Failed(r) || !key) {
    trace::Error(kId, ht::kGetKeyNotOpened, kHandlerSettingsKey, r);
    return kEUnexpected;
  }
  trace::Info(kId, ht::kGetKeyOpened, kHandlerSettingsKey);
  uint32_t number = 1;
  r = key->ReadNumber(name, &number);
  // A flag that was never stored is not an error but reads as false. This test stands before the
  // general failure check so that a missing value cannot end up as kEUnexpected.
  if (r == kFwValueMissing) {
    trace::Info(kId, ht::kGetMissing, name);
    *value = false;
    return kOk;
  }
  if (Failed(r)) {
    trace::Error(kId, ht::kGetNotRead, name, r);
    return kEUnexpected;
  }
  *value = number != 0;
  trace::Info(kId, ht::kGetRead, name, BoolText(*value));
  return kOk;
}

}  // namespace

// Keeping the work in WriteFlag lets one trace here cover each of its return paths.
Result SetHandlerFlag(HandlerState& state, const char16_t* name, bool value) {
  trace::Info(kId, ht::kSetFlag, BoolText(value));
  const Result r = WriteFlag(state, name, value);
  trace::Info(kId, ht::kSetResult, r);
  return r;
}

Result GetHandlerFlag(HandlerState& state, const char16_t* name, bool* value) {
  trace::Info(kId, ht::kGetFlag);
  const Result r = ReadFlag(state, name, value);
  trace::Info(kId, ht::kGetResult, r);
  return r;
}

Result SetDefsZipInProgress(HandlerState& state, bool value) {
  trace::Info(kId, ht::kSetDefsZipInProgress, BoolText(value));
  return SetHandlerFlag(state, kDefsZipInProgressName, value);
}

// With true and no store yet, a successful call traces in this order: this request, kSetFlag,
// kSetStoreCreated, kSetKeyOpened, kSetWritten, kSetSaved, kSetResult.
Result SetFullUpdateRequested(HandlerState& state, bool value) {
  trace::Info(kId, ht::kSetFullUpdateRequested, BoolText(value));
  return SetHandlerFlag(state, kFullUpdateRequestedName, value);
}

// Check the result before using *value: kOk with false also covers a flag that was never stored.
Result GetFullUpdateRequested(HandlerState& state, bool* value) {
  trace::Info(kId, ht::kGetFullUpdateRequested);
  return GetHandlerFlag(state, kFullUpdateRequestedName, value);
}

}  // namespace vela
