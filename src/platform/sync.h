// Synchronisation: events with timed waits and the machine-wide named lock.
#ifndef VELA_PLATFORM_SYNC_H_
#define VELA_PLATFORM_SYNC_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace vela::platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

// An event of one process. A manual-reset event stays signalled until Reset;
// an auto-reset event lets one successful Wait through and resets itself.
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

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool manualReset_;
  bool signalled_;
};

// A lock shared by every process of the machine, named like a mutex of the
// product ("LockKOVAConfig"). It is a lock file "<name>.lock" in the lock
// directory (VELA_LOCK_DIR, else the state directory) held with flock, so a
// holder that dies releases it. Not reentrant: a second object of the same
// name in the same process is another holder.
class NamedLock {
 public:
  explicit NamedLock(std::string name);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Tries to take the lock for up to `timeoutMs`; true when held.
  bool Acquire(uint32_t timeoutMs);
  // Releases the lock; true when it was held.
  bool Release();
  bool IsHeld() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  std::string name_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace vela::platform

#endif  // VELA_PLATFORM_SYNC_H_
