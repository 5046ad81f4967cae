// RuleStatistics with the real settings store component and the real
// compiler's counters.
#include "datahandler/rule_statistics.h"

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "compiler/kova_data_compiler.h"
#include "component/component_object.h"
#include "datahandler/datahandler_test_util.h"
#include "gtest/gtest.h"
#include "platform/system.h"
#include "trace/message_ids.h"

namespace vela {
namespace {

using datahandler_test::ProductRoot;
using datahandler_test::StoredStatistic;
using datahandler_test::TraceCapture;

// A host object that records the module locks a component takes on it.
class RecordingOwner final : public IComponentOwner {
 public:
  Result QueryInterface(const Guid&, void** out) override {
    if (out != nullptr) *out = nullptr;
    return kFwNoInterface;
  }
  uint64_t AddRef() override { return ++refs; }
  // Only counts, without deleting at zero: the test keeps the owner on its stack and reads the
  // counters after the last release.
  uint64_t Release() override { return --refs; }
  Result LockModule(ModuleHandle module) override {
    ++locks;
    lockedModule = module;
    return kFwSuccess;
  }
  void UnlockModule(ModuleHandle module) override {
    ++unlocks;
    unlockedModule = module;
    // Copied during the call because refs has already dropped to 0 by the time the test can look
    // at it.
    refsAtUnlock = refs;
  }

  uint64_t refs = 0;
  uint64_t refsAtUnlock = 0;
  int locks = 0;
  int unlocks = 0;
  ModuleHandle lockedModule = nullptr;
  ModuleHandle unlockedModule = nullptr;
};

// GoogleTest builds a new fixture object for each test, so each one works on its own ProductRoot.
class RuleStatisticsTest : public ::testing::Test {
 protected:
  ProductRoot root_;
};

TEST_F(RuleStatisticsTest, AcquiringTwiceGivesOneInstanceUntilBothAreReleased) {
  TraceCapture capture;
  // Taken as a baseline, so the checks below compare differences and do not depend on objects that
  // are already alive.
  const uint32_t before = LiveObjectCount();
  RuleStatistics* first = AcquireRuleStatistics(nullptr);
  ASSERT_NE(first, nullptr);
  RuleStatistics* second = AcquireRuleStatistics(nullptr);
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->referenceCount(), 2u);
  // Two references but one object: the second acquire raised the count without constructing
  // anything.
  EXPECT_EQ(LiveObjectCount(), before + 1);
  EXPECT_TRUE(first->hasSettings());
  EXPECT_EQ(capture.Count(trace::ids::kRuleStatistics, RuleStatistics::kCreatingInstance), 1);

  EXPECT_EQ(second->Release(), 1u);
  EXPECT_EQ(first->Release(), 0u);
  EXPECT_EQ(LiveObjectCount(), before);
  EXPECT_EQ(capture.Count(trace::ids::kRuleStatistics, RuleStatistics::kInstanceGone), 1);

  // The next acquire makes a new instance.
  RuleStatistics* third = AcquireRuleStatistics(nullptr);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->referenceCount(), 1u);
  // The capture spans the whole test, so the total is one creation for the first instance and one
  // for the third.
  EXPECT_EQ(capture.Count(trace::ids::kRuleStatistics, RuleStatistics::kCreatingInstance), 2);
  EXPECT_EQ(third->Release(), 0u);
  EXPECT_EQ(LiveObjectCount(), before);
}

TEST_F(RuleStatisticsTest, ThreadsAcquiringAtOnceShareTheInstance) {
  constexpr int kThreads = 8;
  const uint32_t before = LiveObjectCount();
  // Sized before the threads start and written by each thread in its own slot only, so it needs no
  // lock and never reallocates under them.
  std::vector<RuleStatistics*> got(kThreads, nullptr);
  // Without this barrier a quick thread could drop the last reference before a slower one
  // acquires. The slower one would then get a new instance, and the pointer comparison could fail.
  std::barrier<> allHeld(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&, i] {
      got[i] = AcquireRuleStatistics(nullptr);
      allHeld.arrive_and_wait();  // nobody releases before everyone holds one
      // The null check comes after the barrier, so a failed acquire still arrives there and does
      // not leave the other threads waiting.
      if (got[i] != nullptr) got[i]->Release();
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(got[i], nullptr);
    // Compares addresses only; the instance has been destroyed by now and must not be
    // dereferenced.
    EXPECT_EQ(got[i], got[0]);
  }
  EXPECT_EQ(LiveObjectCount(), before);
}

TEST_F(RuleStatisticsTest, AnOwnerKeepsTheModuleLockedUntilTheLastRelease) {
  RecordingOwner owner;
  RuleStatistics* statistics = AcquireRuleStatistics(&owner);
  ASSERT_NE(statistics, nullptr);
  EXPECT_EQ(owner.locks, 1);
  EXPECT_EQ(owner.lockedModule, ThisModuleHandle());
  EXPECT_EQ(statistics->GetOwner(), &owner);
  // The single reference is the one the instance took on its owner when it was attached.
  EXPECT_EQ(owner.refs, 1u);

  EXPECT_EQ(statistics->Release(), 0u);
  EXPECT_EQ(owner.unlocks, 1);
  EXPECT_EQ(owner.unlockedModule, ThisModuleHandle());
  EXPECT_GE(owner.refsAtUnlock, 1u);  // the owner is still held while it unlocks
  EXPECT_EQ(owner.refs, 0u);
}

TEST_F(RuleStatisticsTest, SetStatisticCreatesTheKeyOnFirstUse) {
  EXPECT_EQ(StoredStatistic(kUrlRulesValueName), std::nullopt);
  RuleStatistics* statistics = AcquireRuleStatistics(nullptr);
  ASSERT_NE(statistics, nullptr);
  EXPECT_EQ(statistics->SetStatistic(kUrlRulesValueName, 17), kOk);
  EXPECT_EQ(statistics->SetStatistic(kHostnameRulesValueName, 4), kOk);
  // Goes through the OpenKey path and overwrites 17, which is why 18 is expected at the end.
  EXPECT_EQ(statistics->SetStatistic(kUrlRulesValueName, 18), kOk);  // the key exists now
  // The name is checked before the settings are touched, so this call changes neither stored
  // value.
  EXPECT_EQ(statistics->SetStatistic(nullptr, 1), kEInvalidArg);
  statistics->Release();
  EXPECT_EQ(StoredStatistic(kUrlRulesValueName), 18u);
  EXPECT_EQ(StoredStatistic(kHostnameRulesValueName), 4u);
}

TEST_F(RuleStatisticsTest, WithoutAStoreThereIsNoInstanceAndNoUpdate) {
  // A regular file stands where the state path needs a directory, so the settings store cannot be
  // created below it.
  const std::string blocker = root_.Join("not-a-directory");
  testing::WriteFile(blocker, "x");
  platform::SetEnv("VELA_STATE_DIR", (blocker + "/state").c_str());
  const uint32_t before = LiveObjectCount();
  TraceCapture capture;
  EXPECT_EQ(AcquireRuleStatistics(nullptr), nullptr);
  // The count is back at the baseline, which shows that the object whose Initialize failed was
  // destroyed.
  EXPECT_EQ(LiveObjectCount(), before);
  EXPECT_EQ(capture.Count(trace::ids::kRuleStatistics, RuleStatistics::kNoStore), 1);

  KovaDataCompiler compiler;
  ASSERT_EQ(compiler.CreateConfiguration(), kOk);
  EXPECT_EQ(UpdateRuleStatistics(&compiler), kEFail);
  // The compiler is checked before an instance is acquired, so the status differs from the line
  // above although the store is still unusable.
  EXPECT_EQ(UpdateRuleStatistics(nullptr), kEInvalidArg);
}

TEST_F(RuleStatisticsTest, AFailedCompileStoresTheCountsOfTheLastGoodOne) {
  const std::u16string sources = root_.Wide(root_.sources);
  const std::u16string output = root_.Wide(root_.data);
  {
    // Lives only in this inner scope, so the counts checked at the end must outlast the compiler
    // that produced them.
    KovaDataCompiler good;
    ASSERT_EQ(good.CreateConfiguration(), kOk);
    std::u16string error;
    ASSERT_TRUE(good.Compile(sources.c_str(), output.c_str(), u"good.dat", &error, nullptr, 0, 20));
  }
  // A compile stopped while it reads the sources.
  KovaDataCompiler stopped;
  ASSERT_EQ(stopped.CreateConfiguration(), kOk);
  platform::Event stop;
  // Signalled before Compile begins, so the stop does not depend on timing.
  stop.Signal();
  std::u16string error;
  ASSERT_FALSE(stopped.Compile(sources.c_str(), output.c_str(), u"stopped.dat", &error, &stop, 0, 20));

  // Asks the compiler that failed, yet expects the totals of the earlier good one: the counts
  // belong to the process and not to one compiler object.
  EXPECT_EQ(UpdateRuleStatistics(&stopped), kOk);
  EXPECT_EQ(StoredStatistic(kUrlRulesValueName), datahandler_test::kSampleUrlRules);
  EXPECT_EQ(StoredStatistic(kHostnameRulesValueName), datahandler_test::kSampleHostnameRules);
}

}  // namespace
}  // namespace vela
