#include "platform/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "testing/lock_holder.h"
#include "testing/test_util.h"

namespace vela::platform {
namespace {

using Clock = std::chrono::steady_clock;

TEST(EventTest, TimedWaitExpiresUnlessSignalled) {
  Event event;
  const auto start = Clock::now();
  EXPECT_FALSE(event.Wait(30));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_FALSE(event.IsSignalled());

  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    event.Signal();
  });
  EXPECT_TRUE(event.Wait(10000));
  signaller.join();
  // Manual reset: it stays signalled until Reset.
  EXPECT_TRUE(event.IsSignalled());
  EXPECT_TRUE(event.Wait(kInfinite));
  event.Reset();
  EXPECT_FALSE(event.IsSignalled());
}

TEST(EventTest, AutoResetLetsOneWaitThrough) {
  Event event(/*manualReset=*/false, /*initiallySignalled=*/true);
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    event.Signal();
  });
  EXPECT_TRUE(event.Wait(kInfinite));
  signaller.join();
  EXPECT_FALSE(event.IsSignalled());
}

class NamedLockTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VELA_LOCK_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv("VELA_LOCK_DIR"); }
  testing::TempDir dir_;
};

TEST_F(NamedLockTest, TwoHoldersExcludeEachOther) {
  NamedLock a("LockKOVAConfig");
  NamedLock b("LockKOVAConfig");
  EXPECT_EQ(a.path(), dir_.Join("LockKOVAConfig.lock"));
  ASSERT_TRUE(a.Acquire(0));
  const auto start = Clock::now();
  EXPECT_FALSE(b.Acquire(50));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_TRUE(a.Release());
  EXPECT_FALSE(a.Release());
  EXPECT_TRUE(b.Acquire(0));
}

// A child process takes the lock and then dies without letting it go.
TEST_F(NamedLockTest, HeldByAnotherProcessUntilItDies) {
  testing::LockHolderProcess holder("LockKOVAConfig");
  ASSERT_TRUE(holder.held());

  NamedLock lock("LockKOVAConfig");
  EXPECT_FALSE(lock.Acquire(0));
  EXPECT_FALSE(lock.Acquire(100));
  ASSERT_TRUE(holder.Kill());
  EXPECT_TRUE(lock.Acquire(10000)) << "a dead holder releases the lock";
}

}  // namespace
}  // namespace vela::platform
