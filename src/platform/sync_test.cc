#include "platform/sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/system.h"
#include "testing/child_process.h"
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
  testing::TempDir dir_;
  testing::ScopedEnv lockDir_{"VELA_LOCK_DIR", dir_.path()};
};

TEST_F(NamedLockTest, TwoHoldersExcludeEachOther) {
  NamedLock a("LockKOVAConfig");
  NamedLock b("LockKOVAConfig");
#ifdef _WIN32
  // A mutex of the global namespace, its name scoped by the lock directory.
  EXPECT_EQ(a.path().rfind("Global\\LockKOVAConfig.", 0), 0u) << a.path();
  EXPECT_EQ(a.path().find_first_of("\\/:", 7), std::string::npos) << a.path();
#else
  EXPECT_EQ(a.path(), dir_.Join("LockKOVAConfig.lock"));
#endif
  ASSERT_TRUE(a.Acquire(0).ok());
  const auto start = Clock::now();
  EXPECT_FALSE(b.Acquire(50).ok());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_TRUE(a.Release());
  EXPECT_FALSE(a.Release());
  EXPECT_TRUE(b.Acquire(0).ok());
}

// A child process takes the lock and then dies without letting it go.
TEST_F(NamedLockTest, HeldByAnotherProcessUntilItDies) {
  testing::LockHolderProcess holder("LockKOVAConfig");
  ASSERT_TRUE(holder.held());

  NamedLock lock("LockKOVAConfig");
  EXPECT_FALSE(lock.Acquire(0).ok());
  EXPECT_FALSE(lock.Acquire(100).ok());
  ASSERT_TRUE(holder.Kill());
  EXPECT_TRUE(lock.Acquire(10000).ok()) << "a dead holder releases the lock";
}

#ifdef _WIN32

// Without VELA_LOCK_DIR the lock is the mutex "Global\LockKOVAConfig", which
// every process of the machine finds: another process cannot take it while
// this one holds it, and takes it once it is released.
TEST(DefaultLockTest, IsTheGlobalMutexThatEveryProcessFinds) {
  testing::ScopedEnv unset("VELA_LOCK_DIR", "");
  NamedLock lock("LockKOVAConfig");
  EXPECT_EQ(lock.path(), "Global\\LockKOVAConfig");
  ASSERT_TRUE(lock.Acquire(10000).ok());
  EXPECT_FALSE(testing::LockHolderProcess("LockKOVAConfig").held()) << "held here";
  EXPECT_TRUE(lock.Release());
  EXPECT_TRUE(testing::LockHolderProcess("LockKOVAConfig").held());
}

#else

// --- Processes of different users ---

using testing::ChildProcess;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// In a child process of `user` (root when empty) under `mask`: takes the lock
// and lets it go; exit status 0, or the system error of the failed attempt.
int TakeOnceAs(std::optional<uint32_t> user, mode_t mask = 022) {
  ChildProcess::Options options;
  options.user = user;
  options.umask = mask;
  ChildProcess child(
      [] {
        NamedLock lock("LockKOVAConfig");
        if (!lock.Acquire(0).ok()) return LastError() != 0 ? LastError() : 1;
        return lock.Release() ? 0 : 1;
      },
      options);
  return child.Wait(20000);
}

// In a child process of `user`: whether the lock, held elsewhere, is found
// held (exit status 0), not denied.
int FindHeldAs(uint32_t user) {
  ChildProcess::Options options;
  options.user = user;
  ChildProcess child(
      [] {
        NamedLock lock("LockKOVAConfig");
        if (lock.Acquire(50).ok()) return 1;
        return LastError() == EWOULDBLOCK ? 0 : LastError();
      },
      options);
  return child.Wait(20000);
}

// The lock directory in a folder that every user reaches, as /run/lock is:
// the temporary folder itself is made so, and the lock directory is left to
// the first process that takes the lock.
class SharedLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::chmod(dir_.path().c_str(), 01777), 0); }

  testing::TempDir dir_;
  std::string locks_ = dir_.Join("locks");
  testing::ScopedEnv lockEnv_{"VELA_LOCK_DIR", locks_};
};

// Whoever makes the lock directory and file, under a umask that gives other
// users nothing, a process of another user takes the lock, and finds it
// held while a third holds it.
TEST_F(SharedLockTest, ALockMadeByOneUserIsTakenByAnother) {
  struct Case {
    const char* name;
    std::optional<uint32_t> maker;  // empty: root
    std::optional<uint32_t> taker;
  };
  const Case cases[] = {
      {"root, then nobody", std::nullopt, testing::kNobody},
      {"nobody, then another user", testing::kNobody, testing::kOtherUser},
      {"nobody, then root", testing::kNobody, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(locks_, ec);
    ASSERT_EQ(TakeOnceAs(c.maker, 077), 0) << "the maker";
    EXPECT_EQ(ModeOf(locks_), 01777u);
    EXPECT_EQ(ModeOf(locks_ + "/LockKOVAConfig.lock"), 0644u);
    std::vector<std::string> names;
    ASSERT_TRUE(ListDirectory(locks_, &names).ok());
    EXPECT_EQ(names, std::vector<std::string>{"LockKOVAConfig.lock"}) << "no file left of the making";
    EXPECT_EQ(TakeOnceAs(c.taker), 0) << "the taker (0, or the system error)";
  }

  NamedLock held("LockKOVAConfig");
  ASSERT_TRUE(held.Acquire(0).ok());
  EXPECT_EQ(FindHeldAs(testing::kNobody), 0) << "held, not denied";
  EXPECT_TRUE(held.Release());
  EXPECT_EQ(TakeOnceAs(testing::kNobody), 0);
}

// A lock file that a user may not open (an older one readable by its owner
// alone) is a denial, not a lock held by another: the attempt fails at once.
TEST_F(SharedLockTest, ALockFileTheUserMayNotReadIsADenial) {
  ASSERT_TRUE(CreateDirectories(locks_, 0755).ok());
  const std::string file = locks_ + "/LockKOVAConfig.lock";
  { std::ofstream(file).put('\n'); }
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(TakeOnceAs(testing::kNobody), EACCES);
  EXPECT_TRUE(IsDenial(EACCES));
  EXPECT_FALSE(IsDenial(EWOULDBLOCK));

  // A link in the lock file's place is not followed, for root either.
  ASSERT_TRUE(DeleteFile(file).ok());
  ASSERT_EQ(::symlink((dir_.path() + "/elsewhere").c_str(), file.c_str()), 0);
  NamedLock lock("LockKOVAConfig");
  EXPECT_FALSE(lock.Acquire(0).ok());
  EXPECT_EQ(LastError(), ELOOP);
  EXPECT_TRUE(IsDenial(LastError()));
  EXPECT_FALSE(Exists(dir_.path() + "/elsewhere"));
}

// Without VELA_LOCK_DIR the lock lies in the system's folder of lock files,
// where every user's process finds it.
TEST(DefaultLockTest, LiesInTheSystemLockFolderAndServesEveryUser) {
  testing::ScopedEnv unset("VELA_LOCK_DIR", "");
  const std::string root = IsDirectory("/run/lock") ? "/run/lock" : "/tmp";
  NamedLock lock("LockKOVAConfig");
  EXPECT_EQ(lock.path(), root + "/vela/LockKOVAConfig.lock");
  ASSERT_TRUE(lock.Acquire(10000).ok());
  EXPECT_EQ(ModeOf(root + "/vela"), 01777u);
  EXPECT_EQ(FindHeldAs(testing::kNobody), 0);
  lock.Release();
}

#endif  // _WIN32

}  // namespace
}  // namespace vela::platform
