// The outcome of a platform call that can fail: success, or what failed
// (the operation, the path it was done to, for a rename or a copy also the
// path it was meant to reach) and the system's reason, its error number.
//
// A failed call also leaves that number in LastError(), so traces that carry
// the raw number keep working; the status is what carries the path upwards,
// to the texts a person reads. A status that succeeded holds nothing and
// costs one null pointer. Immutable and copyable; any thread.
#ifndef VELA_PLATFORM_STATUS_H_
#define VELA_PLATFORM_STATUS_H_

#include <memory>
#include <string>
#include <string_view>

namespace vela::platform {

class Status {
 public:
  // Success.
  Status() = default;

  // A failure of `operation` (a verb: "open", "rename", "lock", ...) on
  // `path` with the system error `error`; 0 is taken as EIO, a failure
  // always has a reason. `otherPath` is the destination of a rename or copy.
  static Status Failure(std::string_view operation, std::string path, int error,
                        std::string otherPath = std::string());

  bool ok() const { return state_ == nullptr; }
  // The system error number; 0 on success.
  int error() const { return ok() ? 0 : state_->error; }
  // Empty on success.
  const std::string& operation() const;
  const std::string& path() const;
  const std::string& otherPath() const;
  // The system's text of error(); empty on success.
  std::string reason() const;

  // "open /data/qtrw.dat: No such file or directory",
  // "rename /data/a.tmp to /data/qtrw.dat: Is a directory"; "OK" on success.
  std::string ToString() const;

 private:
  struct State {
    std::string operation;
    std::string path;
    std::string otherPath;
    int error = 0;
  };
  std::shared_ptr<const State> state_;
};

}  // namespace vela::platform

#endif  // VELA_PLATFORM_STATUS_H_
