// Events and the stop latch: the same on every platform, built on the C++
// library's mutex and condition variable. The contract of Peek and
// WaitSignalled (look without taking an auto-reset event's signal) has no
// counterpart among the system's event objects, which a wait always takes.
#include <chrono>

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

}  // namespace vela::platform
