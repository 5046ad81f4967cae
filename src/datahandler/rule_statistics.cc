/*
 * Stores two rule counts in the settings store through one shared, reference-counted object.
 * UpdateRuleStatistics reads the counts from the compiler, acquires the object, writes both values
 * and gives its reference back. The object is built by the first acquire, under a process-wide
 * lock, and must pass Initialize before the global pointer designates it. When the last reference
 * goes the pointer is cleared, so a later acquire builds a new object.
 */
#include "datahandler/rule_statistics.h"

#include <mutex>
#include <new>

#include "compiler/kova_data_compiler.h"
#include "component/framework_client.h"
#include "component/settings_store.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {

namespace {

const Guid& kId = trace::ids::kRuleStatistics;

// Guards the instance pointer and every reference count change of the
// instance. Recursive, as the framework's critical section is: a failed
// Initialize releases the new object while the lock is held.
std::recursive_mutex& StatisticsLock() {
  static std::recursive_mutex lock;
  return lock;
}

// The live instance; no reference of its own.
RuleStatistics* instance = nullptr;

// Stores one value; false (after an error trace) when SetStatistic fails.
bool StoreValue(RuleStatistics* statistics, const char16_t* name, uint32_t value) {
  const Result r = statistics->SetStatistic(name, value);
  if (Failed(r)) {
    trace::Error(kId, RuleStatistics::kValueNotStored, name, r);
    return false;
  }
  trace::Info(kId, RuleStatistics::kValueStored, kStatisticsKeyPath, name, value);
  return true;
}

}  // namespace

Result RuleStatistics::Initialize() {
  trace::Info(kId, kInitializing);
  RefPtr<ISettingsStore> store;
  const Result created = CreateSettingsStore(&store);
  if (Failed(created) || !store) {
    trace::Error(kId, kNoStore, created);
    return Failed(created) ? created : kFalse;
  }
  RefPtr<ISettingsManager> manager;
  const Result asked = store->QueryInterface(kSettingsManagerInterfaceId, manager.PutVoid());
  if (Failed(asked) || !manager) {
    trace::Error(kId, kNoManager, asked);
    return kFalse;
  }
  // Set only after both checks have passed, so an Initialize that ends early leaves settings_
  // null, which is what SetStatistic tests for.
  settings_ = std::move(manager);
  return created;
}

void RuleStatistics::Uninitialize() {
  trace::Info(kId, kUninitializing);
  settings_.Reset();
}

Result RuleStatistics::QueryInterface(const Guid&, void** out) {
  if (out == nullptr) return kFwInvalidArgument;
  *out = nullptr;
  return kFwNoInterface;
}

uint64_t RuleStatistics::AddRef() {
  std::lock_guard<std::recursive_mutex> lock(StatisticsLock());
  return AddRefObject();
}

uint64_t RuleStatistics::Release() {
  std::unique_lock<std::recursive_mutex> lock(StatisticsLock());
  // The test and the decrement share one hold of the lock, so no AddRef can come between them.
  // With two references this path returns 1 and the instance stays published.
  if (referenceCount() != 1) return ReleaseObject();
  // The last reference: nobody can reach the object once the pointer is
  // cleared, so the teardown runs outside the lock.
  if (instance == this) {
    // An object released after a failed Initialize was never published, so it skips this branch
    // and leaves the pointer alone.
    instance = nullptr;
    trace::Info(kId, kInstanceGone);
  }
  // Gives up one level of the recursive lock. When AcquireRuleStatistics releases an object that
  // failed to initialise, its own level is still held, so that teardown does run under the lock.
  lock.unlock();
  return ReleaseObject();
}

Result RuleStatistics::SetStatistic(const char16_t* name, uint32_t value) {
  if (name == nullptr || name[0] == 0) return kEInvalidArg;
  if (!settings_) return kEFail;
  RefPtr<ISettingsKey> key;
  Result r = settings_->OpenKey(kStatisticsKeyPath, key.Put());
  // Only a missing key leads to creation. Another OpenKey failure keeps its status and ends in the
  // check below.
  if (r == kFwValueMissing) r = settings_->CreateKey(kStatisticsKeyPath, key.Put());
  if (Failed(r) || !key) {
    trace::Error(kId, kKeyNotOpened, r);
    return kEFail;
  }
  r = settings_->SetValue(key.get(), name, value);
  if (Failed(r)) {
    trace::Error(kId, kValueNotSet, value, r);
    return kEFail;
  }
  r = settings_->Commit(key.get(), 0);
  if (Failed(r)) {
    trace::Error(kId, kNotCommitted, r);
    return kEFail;
  }
  return kOk;
}

RuleStatistics* AcquireRuleStatistics(IComponentOwner* owner) {
  std::lock_guard<std::recursive_mutex> lock(StatisticsLock());
  if (instance != nullptr) {
    // The instance keeps the owner it was created with; the owner passed to this call is not
    // attached.
    instance->AddRef();
    return instance;
  }
  trace::Info(kId, RuleStatistics::kCreatingInstance);
  RuleStatistics* created = nullptr;
  try {
    created = new RuleStatistics();
  } catch (const std::bad_alloc&) {
    trace::Error(kId, RuleStatistics::kOutOfMemory);
    return nullptr;
  }
  // Taken before Initialize so that the Release on failure finds a count of 1 and destroys the
  // object. On success this same reference becomes the caller's.
  created->AddRef();
  const Result r = created->Initialize();
  if (Failed(r)) {
    created->Release();  // destroys it
    trace::Error(kId, RuleStatistics::kInitializeFailed, r);
    trace::Error(kId, RuleStatistics::kInstanceNotCreated, r);
    return nullptr;
  }
  // A refused module lock leaves the instance without owner; it still works.
  if (owner != nullptr) (void)created->AttachOwner(owner);
  // Published last and still under the lock, so another thread finds either null or an initialised
  // instance.
  instance = created;
  trace::Info(kId, RuleStatistics::kInstanceReady);
  return created;
}

Result UpdateRuleStatistics(IKovaDataCompiler* compiler) {
  trace::Info(kId, RuleStatistics::kUpdateStart);
  if (compiler == nullptr) {
    trace::Error(kId, RuleStatistics::kNoCompiler);
    return kEInvalidArg;
  }
  uint32_t urlRules = 0;
  uint32_t hostnameRules = 0;
  if (!compiler->GetRuleCounts(&urlRules, &hostnameRules)) {
    trace::Error(kId, RuleStatistics::kNoCounts);
    return kEFail;
  }
  // Acquired only once the counts are known, so a compiler without counts causes no instance to be
  // created.
  RuleStatistics* statistics = AcquireRuleStatistics(AcquireFrameworkModuleLoader());
  if (statistics == nullptr) {
    trace::Error(kId, RuleStatistics::kNoInstance);
    return kEFail;
  }
  Result status = kEFail;
  if (StoreValue(statistics, kUrlRulesValueName, urlRules) &&
      StoreValue(statistics, kHostnameRulesValueName, hostnameRules)) {
    trace::Info(kId, RuleStatistics::kUpdateDone);
    status = kOk;
  }
  // Balances the acquire whether or not the values were stored. If nobody else holds the instance,
  // it is destroyed here and the next update creates another.
  statistics->Release();
  return status;
}

}  // namespace vela
