// Test helper: a function run in a child process, as another process of the
// product would run it, optionally as another user (POSIX). Root ignores
// file modes; a child that has dropped to an unprivileged user meets them as
// a user's process does.
//
// On POSIX the child is forked and runs any function. On Windows there is
// no fork: the child is the test executable started again, which plays a
// role registered with VELA_CHILD_ROLE before any test and exits with the
// role's status. A test that runs on both systems gives its child a role.
#ifndef VELA_TESTING_CHILD_PROCESS_H_
#define VELA_TESTING_CHILD_PROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vela::testing {

// The unprivileged user of the system, and one more user id that no one has.
inline constexpr uint32_t kNobody = 65534;
inline constexpr uint32_t kOtherUser = 65533;

// The exit status of a child that could not become the user asked for.
inline constexpr int kNotDropped = 125;

// What a child plays: its exit status from its arguments.
using ChildRole = int (*)(const std::vector<std::string>& args);

// Registers `role` as `name` (at static initialisation, through
// VELA_CHILD_ROLE); true.
bool RegisterChildRole(const std::string& name, ChildRole role);
#define VELA_CHILD_ROLE(name, role) \
  [[maybe_unused]] static const bool vela_child_role_##role = ::vela::testing::RegisterChildRole(name, role)

class ChildProcess {
 public:
#ifndef _WIN32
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
#endif
  // Starts a child playing the registered `role` with `args` (a child that
  // finds no such role exits with status 127).
  ChildProcess(const std::string& role, const std::vector<std::string>& args);
  // Kills the child if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const;
  // Waits up to `timeoutMs` for the child to end: its exit status; -1 when
  // it was killed (by a signal, on POSIX) or did not end in time (it is
  // killed then).
  int Wait(uint32_t timeoutMs);
  // Kills the child (SIGKILL, TerminateProcess) and reaps it; false when it
  // was not running.
  bool Kill();
#ifdef _WIN32
  // The child's process handle, to wait on beside other objects.
  void* handle() const { return process_; }
#endif

 private:
#ifdef _WIN32
  void* process_ = nullptr;  // HANDLE
#else
  pid_t child_ = -1;
#endif
};

// The role registered as `name`, or null.
ChildRole FindChildRole(const std::string& name);

}  // namespace vela::testing

#endif  // VELA_TESTING_CHILD_PROCESS_H_
