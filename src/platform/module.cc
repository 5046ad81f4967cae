// What every backend's DynamicModule does the same way: the handle moves
// with the object, and the object unloads what it still holds.
#include <utility>

#include "platform/module.h"

namespace vela::platform {

DynamicModule::~DynamicModule() { Unload(); }

DynamicModule::DynamicModule(DynamicModule&& other) noexcept
    : handle_(other.handle_), error_(std::move(other.error_)) {
  other.handle_ = nullptr;
}

DynamicModule& DynamicModule::operator=(DynamicModule&& other) noexcept {
  if (this != &other) {
    Unload();
    handle_ = other.handle_;
    error_ = std::move(other.error_);
    other.handle_ = nullptr;
  }
  return *this;
}

}  // namespace vela::platform
