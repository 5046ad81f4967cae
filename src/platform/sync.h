// Synchronisation: events with timed waits and the machine-wide named lock.
#ifndef VELA_PLATFORM_SYNC_H_
#define VELA_PLATFORM_SYNC_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/status.h"

namespace vela::platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

// An event of one process. A manual-reset event stays signalled until Reset;
// an auto-reset event lets one successful Wait through and resets itself.
// Peek and WaitSignalled only look: they never take an auto-reset event's
// signal, so every other waiter still finds it.
class Event {
 public:
  explicit Event(bool manualReset = true, bool initiallySignalled = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Signal();
  void Reset();
  // True when the event was signalled within `timeoutMs` (kInfinite: no limit).
  bool Wait(uint32_t timeoutMs);
  // A zero-time wait.
  bool IsSignalled() { return Wait(0); }
  // Whether the event is signalled now; one atomic load, no lock.
  bool Peek() const { return signalled_.load(std::memory_order_acquire); }
  // As Wait, but the event stays as it is when it was signalled.
  bool WaitSignalled(uint32_t timeoutMs);

 private:
  // Waits under `lock` until signalled or `timeoutMs` passed; the outcome.
  bool WaitLocked(std::unique_lock<std::mutex>& lock, uint32_t timeoutMs);

  std::mutex mutex_;
  std::condition_variable cv_;
  const bool manualReset_;
  std::atomic<bool> signalled_;  // written under mutex_; Peek reads it without
};

// The stop request of one long operation (a compile, an install) as its
// steps see it. The first check or pause that finds the event signalled
// latches the stop, and every later one says stopped, whatever becomes of
// the event afterwards (another waiter may take an auto-reset event's
// signal, or reset it). Looking never takes the signal. A null event is one
// that is never signalled.
//
// Made once per operation and handed down by pointer; the event must outlive
// it. Checks and pauses run on the operation's thread; stopped() may be read
// from any thread.
class StopLatch {
 public:
  explicit StopLatch(Event* event) : event_(event) {}
  StopLatch(const StopLatch&) = delete;
  StopLatch& operator=(const StopLatch&) = delete;

  // True when stopped: seen before, or the event is signalled now.
  bool Check() {
    if (stopped()) return true;
    return event_ != nullptr && event_->Peek() && Latch();
  }
  // Pauses up to `ms` (0: not at all), ending early when the event is
  // signalled; true when stopped, at once when already stopped. Without an
  // event the pause simply lasts `ms`.
  bool PauseOrStopped(uint32_t ms);
  // Whether a check or a pause has seen the stop; never looks at the event.
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

 private:
  bool Latch() {
    stopped_.store(true, std::memory_order_relaxed);
    return true;
  }

  Event* const event_;
  std::atomic<bool> stopped_{false};
};

// A lock shared by every process of the machine, whatever user each runs
// as, named like a mutex of the product ("LockKOVAConfig"). It is a lock
// file "<name>.lock" held with flock, so a holder that dies releases it.
//
// The lock directory is VELA_LOCK_DIR, else "vela" in the system's folder
// of lock files (/run/lock, or /tmp where there is none; there it must be a
// directory, not a link). A missing lock directory is made open to every
// user and sticky (01777, as /tmp: anyone may add a lock file, nobody may
// remove another's); a missing lock file is made readable by every user
// (0644), since flock needs only a descriptor open for reading. Both appear
// with their modes whatever the umask, and the file is never opened through
// a link. Not reentrant: a second object of the same name in the same
// process is another holder.
class NamedLock {
 public:
  explicit NamedLock(std::string name);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Tries to take the lock for up to `timeoutMs`; ok when held. A failure
  // "lock <path>" with EWOULDBLOCK when another holder kept it that long, or
  // the step that kept the lock file from being had ("create directory",
  // "open", ...) with its path and error (see IsDenial). The error is also
  // in LastError().
  Status Acquire(uint32_t timeoutMs);
  // Releases the lock; true when it was held.
  bool Release();
  bool IsHeld() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  std::string name_;
  std::string path_;
  bool defaultDirectory_ = false;  // not VELA_LOCK_DIR
  int fd_ = -1;
};

// Whether `error`, left by a failed NamedLock::Acquire, says that this
// process may not use the lock file at all (permissions, a link or a file
// where the lock's directory or file should be, a read-only file system):
// waiting does not change that, unlike a lock that another process holds.
bool IsDenial(int error);

}  // namespace vela::platform

#endif  // VELA_PLATFORM_SYNC_H_
