/*
 * Builds failure records and turns them into text. A success has no record, so each accessor
 * checks ok() before it follows state_. The record is constant and shared, which lets copies of a
 * status point to the same one.
 */
#include "platform/status.h"

#include <cerrno>
#include <utility>

#include "platform/system.h"

namespace vela::platform {

namespace {
// The accessors return references, so on success they need a string that outlives the call.
const std::string& Empty() {
  static const std::string empty;
  return empty;
}
}  // namespace

Status Status::Failure(std::string_view operation, std::string path, int error,
                       std::string otherPath) {
  Status status;
  status.state_ = std::make_shared<const State>(
      State{std::string(operation), std::move(path), std::move(otherPath), error != 0 ? error : EIO});
  return status;
}

const std::string& Status::operation() const { return ok() ? Empty() : state_->operation; }
const std::string& Status::path() const { return ok() ? Empty() : state_->path; }
const std::string& Status::otherPath() const { return ok() ? Empty() : state_->otherPath; }

std::string Status::reason() const { return ok() ? std::string() : ErrorText(state_->error); }

std::string Status::ToString() const {
  if (ok()) return "OK";
  std::string text = state_->operation + " " + state_->path;
  if (!state_->otherPath.empty()) text += " to " + state_->otherPath;
  return text + ": " + reason();
}

}  // namespace vela::platform
