#include "testing/lock_holder.h"

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <vector>

#include "platform/system.h"
#include "testing/child_process.h"
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/sync.h"

namespace vela::testing {

#ifdef _WIN32

namespace {

// The child: takes the lock named args[0] (the platform's named mutex),
// signals the event named args[1] when it holds it, and waits to be
// killed; status 1 at once when the lock is held elsewhere.
int HoldLock(const std::vector<std::string>& args) {
  if (args.size() != 2) return 2;
  platform::NamedLock lock(args[0]);
  if (!lock.Acquire(0).ok()) return 1;
  const std::wstring event(args[1].begin(), args[1].end());  // ASCII
  HANDLE held = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, event.c_str());
  if (held == nullptr || !::SetEvent(held)) return 3;
  for (;;) ::Sleep(INFINITE);
}
VELA_CHILD_ROLE("vela-lock-holder", HoldLock);

// A name of this process alone for the event of the next holder.
std::string EventName() {
  static std::atomic<int> next{0};
  return "Local\\vela-lock-holder-" + std::to_string(platform::ProcessId()) + "-" + std::to_string(next++);
}

}  // namespace

LockHolderProcess::LockHolderProcess(const std::string& name) {
  const std::string eventName = EventName();
  const std::wstring wideName(eventName.begin(), eventName.end());
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, wideName.c_str());
  if (event == nullptr) return;
  child_ = std::make_unique<ChildProcess>("vela-lock-holder", std::vector<std::string>{name, eventName});
  if (child_->started()) {
    // Held when the event comes first; not when the child ends first.
    HANDLE objects[] = {event, static_cast<HANDLE>(child_->handle())};
    held_ = ::WaitForMultipleObjects(2, objects, FALSE, 60000) == WAIT_OBJECT_0;
  }
  ::CloseHandle(event);
}

LockHolderProcess::~LockHolderProcess() { Kill(); }

bool LockHolderProcess::Kill() { return child_ != nullptr && child_->Kill(); }

#else

LockHolderProcess::LockHolderProcess(const std::string& name) {
  int ready[2];
  if (pipe(ready) != 0) return;
  child_ = fork();
  if (child_ == 0) {
    close(ready[0]);
    platform::NamedLock lock(name);
    const char held = lock.Acquire(0).ok() ? '1' : '0';
    if (write(ready[1], &held, 1) != 1) _exit(2);
    for (;;) pause();
  }
  close(ready[1]);
  char held = 0;
  if (child_ > 0 && read(ready[0], &held, 1) == 1) held_ = held == '1';
  close(ready[0]);
}

LockHolderProcess::~LockHolderProcess() { Kill(); }

bool LockHolderProcess::Kill() {
  if (child_ <= 0) return false;
  const pid_t child = child_;
  child_ = -1;
  int status = 0;
  return kill(child, SIGKILL) == 0 && waitpid(child, &status, 0) == child;
}

#endif

}  // namespace vela::testing
