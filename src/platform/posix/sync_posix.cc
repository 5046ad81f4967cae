#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/file.h"
#include "platform/sync.h"
#include "platform/system.h"

namespace vela::platform {

Event::Event(bool manualReset, bool initiallySignalled)
    : manualReset_(manualReset), signalled_(initiallySignalled) {}

void Event::Signal() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_.store(true, std::memory_order_release);
  }
  // Every waiter wakes, also for an auto-reset event: one that only looks
  // (WaitSignalled) must not take the wake-up of one that would take the
  // signal. The first taker resets it under the lock; the others wait on.
  cv_.notify_all();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_.store(false, std::memory_order_release);
}

bool Event::WaitLocked(std::unique_lock<std::mutex>& lock, uint32_t timeoutMs) {
  auto ready = [this] { return signalled_.load(std::memory_order_relaxed); };
  // A poll: no timed wait, which would cost the timer's slack each time.
  if (timeoutMs == 0) return ready();
  if (timeoutMs == kInfinite) {
    cv_.wait(lock, ready);
    return true;
  }
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
}

bool Event::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!WaitLocked(lock, timeoutMs)) return false;
  if (!manualReset_) signalled_.store(false, std::memory_order_release);
  return true;
}

bool Event::WaitSignalled(uint32_t timeoutMs) {
  if (Peek()) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  return WaitLocked(lock, timeoutMs);
}

bool StopLatch::PauseOrStopped(uint32_t ms) {
  if (Check()) return true;
  if (ms == 0) return false;
  if (event_ == nullptr) {
    Sleep(ms);
    return false;
  }
  return event_->WaitSignalled(ms) && Latch();
}

namespace {

std::string LockDirectory() {
  auto dir = GetEnv("VELA_LOCK_DIR");
  if (dir && !dir->empty()) {
    CreateDirectories(*dir, 0700);
    return *dir;
  }
  return StateDirectory();
}

constexpr uint32_t kPollMs = 10;

}  // namespace

NamedLock::NamedLock(std::string name) : name_(std::move(name)) {
  std::string dir = LockDirectory();
  if (!dir.empty()) path_ = JoinPath(dir, name_ + ".lock");
}

NamedLock::~NamedLock() { Release(); }

bool NamedLock::Acquire(uint32_t timeoutMs) {
  if (fd_ >= 0) return true;
  if (path_.empty()) {
    SetLastError(ENOENT);
    return false;
  }
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastError(errno);
    return false;
  }
  const int64_t start = HighResCounter();
  const int64_t limit = static_cast<int64_t>(timeoutMs) * (HighResFrequency() / 1000);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    int64_t waited = HighResCounter() - start;
    if (timeoutMs != kInfinite && waited >= limit) {
      errno = EWOULDBLOCK;
      break;
    }
    Sleep(kPollMs);
  }
  SetLastError(errno);
  ::close(fd);
  return false;
}

bool NamedLock::Release() {
  if (fd_ < 0) return false;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
  return true;
}

}  // namespace vela::platform
