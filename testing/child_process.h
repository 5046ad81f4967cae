// Test helper: a function run in a forked child process, as another process
// of the product would run it, optionally as another user. Root ignores file
// modes; a child that has dropped to an unprivileged user meets them as a
// user's process does.
#ifndef VELA_TESTING_CHILD_PROCESS_H_
#define VELA_TESTING_CHILD_PROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace vela::testing {

// The unprivileged user of the system, and one more user id that no one has.
inline constexpr uint32_t kNobody = 65534;
inline constexpr uint32_t kOtherUser = 65533;

// The exit status of a child that could not become the user asked for.
inline constexpr int kNotDropped = 125;

class ChildProcess {
 public:
  struct Options {
    // Run as this user (and group of the same number), without
    // supplementary groups; the parent must be root.
    std::optional<uint32_t> user;
    // The child's umask.
    mode_t umask = 022;
  };

  // Starts `body` in a child; what it returns is the child's exit status.
  // The child ends with _exit: no destructor or exit handler of the parent's
  // runs in it.
  explicit ChildProcess(std::function<int()> body) : ChildProcess(std::move(body), Options{}) {}
  ChildProcess(std::function<int()> body, const Options& options);
  // Kills the child if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return child_ > 0; }
  // Waits up to `timeoutMs` for the child to end: its exit status; -1 when
  // it was killed by a signal or did not end in time (it is killed then).
  int Wait(uint32_t timeoutMs);
  // Kills the child with SIGKILL and reaps it; false when it was not running.
  bool Kill();

 private:
  pid_t child_ = -1;
};

}  // namespace vela::testing

#endif  // VELA_TESTING_CHILD_PROCESS_H_
