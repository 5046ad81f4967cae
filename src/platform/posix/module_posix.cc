#include <dlfcn.h>

#include "platform/module.h"

namespace vela::platform {

bool DynamicModule::Load(const std::string& path) {
  Unload();
  error_.clear();
  // A path with a slash is opened as given; the module's own dependencies are
  // found through its RUNPATH ($ORIGIN), the altered search of the product.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* e = ::dlerror();
    error_ = e != nullptr ? e : "dlopen failed";
    return false;
  }
  return true;
}

bool DynamicModule::Attach(const std::string& name) {
  Unload();
  error_.clear();
  if (name.empty() || name.find('/') != std::string::npos) {
    error_ = "not a library name: " + name;
    return false;
  }
  // A bare name matches the loaded modules' library names; RTLD_NOLOAD
  // takes a reference to the one found and never maps a new file.
  handle_ = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (handle_ == nullptr) {
    const char* e = ::dlerror();
    error_ = e != nullptr ? e : "no loaded module named " + name;
    return false;
  }
  return true;
}

void DynamicModule::Unload() {
  if (handle_ != nullptr) {
    ::dlclose(handle_);
    handle_ = nullptr;
  }
}

void* DynamicModule::Resolve(const char* name) const {
  if (handle_ == nullptr || name == nullptr) return nullptr;
  ::dlerror();
  return ::dlsym(handle_, name);
}

std::string ModulePathOf(const void* address) {
  Dl_info info;
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

void* ModuleHandleOf(const void* address) {
  Dl_info info;
  if (::dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

}  // namespace vela::platform
