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

// Looking leaves the signal where it is, for either kind of event.
TEST(EventTest, PeekAndWaitSignalledOnlyLook) {
  for (const bool manualReset : {true, false}) {
    SCOPED_TRACE(manualReset ? "manual reset" : "auto reset");
    Event event(manualReset, /*initiallySignalled=*/true);
    EXPECT_TRUE(event.Peek());
    EXPECT_TRUE(event.WaitSignalled(0));
    EXPECT_TRUE(event.WaitSignalled(1000));
    EXPECT_TRUE(event.WaitSignalled(kInfinite));
    EXPECT_TRUE(event.Peek());
    EXPECT_TRUE(event.Wait(0)) << "the signal is still there to take";
    EXPECT_EQ(event.Peek(), manualReset);
    event.Reset();
    EXPECT_FALSE(event.Peek());
    const auto start = Clock::now();
    EXPECT_FALSE(event.WaitSignalled(30));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
  }
}

TEST(EventTest, WaitSignalledReturnsWhenSignalledFromAnotherThread) {
  Event event(/*manualReset=*/false);
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    event.Signal();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(event.WaitSignalled(60000));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  signaller.join();
  EXPECT_TRUE(event.Peek());
}

// One signal of an auto-reset event with a looker and a taker waiting: the
// looker must not take the taker's wake-up.
TEST(EventTest, ALookerDoesNotDelayATaker) {
  Event event(/*manualReset=*/false);
  std::thread looker([&] { event.WaitSignalled(3000); });
  bool taken = false;
  Clock::duration took{};
  std::thread taker([&] {
    const auto start = Clock::now();
    taken = event.Wait(60000);
    took = Clock::now() - start;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  event.Signal();
  taker.join();
  looker.join();
  EXPECT_TRUE(taken);
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_FALSE(event.Peek()) << "the taker reset it";
}

TEST(StopLatchTest, WithoutAnEventNeverStopsAndPausesAsAsked) {
  StopLatch latch(nullptr);
  EXPECT_FALSE(latch.Check());
  EXPECT_FALSE(latch.PauseOrStopped(0));
  const auto start = Clock::now();
  EXPECT_FALSE(latch.PauseOrStopped(30));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_FALSE(latch.stopped());
}

// Once a check or a pause has seen the stop, every later one says stopped at
// once, after the event was reset or its signal taken by another waiter.
TEST(StopLatchTest, AStopOnceSeenStaysSeen) {
  struct Case {
    const char* what;
    bool manualReset;
    bool seenByPause;
  };
  for (const Case& c : {Case{"manual reset, check, then reset", true, false},
                        Case{"auto reset, check, then taken", false, false},
                        Case{"auto reset, pause, then taken", false, true}}) {
    SCOPED_TRACE(c.what);
    Event event(c.manualReset);
    StopLatch latch(&event);
    EXPECT_FALSE(latch.Check());
    EXPECT_FALSE(latch.PauseOrStopped(1));
    std::thread signaller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      event.Signal();
    });
    if (c.seenByPause) {
      EXPECT_TRUE(latch.PauseOrStopped(60000));
    } else {
      signaller.join();
      EXPECT_TRUE(latch.Check());
    }
    if (signaller.joinable()) signaller.join();
    EXPECT_TRUE(event.Peek()) << "the latch only looks";
    if (c.manualReset) {
      event.Reset();
    } else {
      EXPECT_TRUE(event.Wait(0));
    }
    ASSERT_FALSE(event.Peek());

    EXPECT_TRUE(latch.stopped());
    EXPECT_TRUE(latch.Check());
    const auto start = Clock::now();
    EXPECT_TRUE(latch.PauseOrStopped(60000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "no pause once stopped";
    StopLatch fresh(&event);
    EXPECT_FALSE(fresh.Check()) << "another operation's latch starts afresh";
  }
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
