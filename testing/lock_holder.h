// A child process that takes a named lock and holds it until it is killed,
// as another process of the product would.
#ifndef VELA_TESTING_LOCK_HOLDER_H_
#define VELA_TESTING_LOCK_HOLDER_H_

#include <sys/types.h>

#include <memory>
#include <string>

namespace vela::testing {

class ChildProcess;

class LockHolderProcess {
 public:
  // Starts the child and waits until it has tried to take `name`.
  explicit LockHolderProcess(const std::string& name);
  // Kills the child if it still runs.
  ~LockHolderProcess();
  LockHolderProcess(const LockHolderProcess&) = delete;
  LockHolderProcess& operator=(const LockHolderProcess&) = delete;

  // True when the child holds the lock.
  bool held() const { return held_; }
  // Kills the child without letting it release the lock, and reaps it.
  bool Kill();

 private:
#ifdef _WIN32
  std::unique_ptr<ChildProcess> child_;
#else
  pid_t child_ = -1;
#endif
  bool held_ = false;
};

}  // namespace vela::testing

#endif  // VELA_TESTING_LOCK_HOLDER_H_
