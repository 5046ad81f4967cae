#include "testing/child_process.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vela::testing {

namespace {

bool BecomeUser(uint32_t user) {
  return setgroups(0, nullptr) == 0 && setgid(static_cast<gid_t>(user)) == 0 &&
         setuid(static_cast<uid_t>(user)) == 0 && geteuid() == static_cast<uid_t>(user);
}

}  // namespace

ChildProcess::ChildProcess(std::function<int()> body, const Options& options) {
  child_ = fork();
  if (child_ != 0) return;
  umask(options.umask);
  if (options.user && !BecomeUser(*options.user)) _exit(kNotDropped);
  int status = 1;
  try {
    status = body();
  } catch (...) {
    status = 126;
  }
  _exit(status);
}

ChildProcess::~ChildProcess() { Kill(); }

int ChildProcess::Wait(uint32_t timeoutMs) {
  if (child_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(child_, &status, WNOHANG);
    if (done == child_) {
      child_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Kill();
  return -1;
}

bool ChildProcess::Kill() {
  if (child_ <= 0) return false;
  const pid_t child = child_;
  child_ = -1;
  int status = 0;
  return kill(child, SIGKILL) == 0 && waitpid(child, &status, 0) == child;
}

}  // namespace vela::testing
