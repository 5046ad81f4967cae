#include "testing/lock_holder.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/sync.h"

namespace vela::testing {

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

}  // namespace vela::testing
