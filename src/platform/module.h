// Dynamic modules (shared libraries) loaded at run time.
#ifndef VELA_PLATFORM_MODULE_H_
#define VELA_PLATFORM_MODULE_H_

#include <string>

namespace vela::platform {

// One loaded module; unloaded on destruction.
class DynamicModule {
 public:
  DynamicModule() = default;
  ~DynamicModule();
  DynamicModule(DynamicModule&& other) noexcept;
  DynamicModule& operator=(DynamicModule&& other) noexcept;
  DynamicModule(const DynamicModule&) = delete;
  DynamicModule& operator=(const DynamicModule&) = delete;

  // Loads `path` with its dependencies resolved now and its symbols kept
  // local. False (and LoadErrorText) on failure.
  bool Load(const std::string& path);
  // Takes a reference to the module already loaded under the file name or
  // library name (SONAME) `name`, which has no directory; loads nothing.
  // False when no loaded module goes by that name.
  bool Attach(const std::string& name);
  void Unload();
  bool IsLoaded() const { return handle_ != nullptr; }
  void* Resolve(const char* name) const;
  void* handle() const { return handle_; }
  const std::string& loadErrorText() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

// The path of the module file that holds `address` (empty when unknown).
std::string ModulePathOf(const void* address);
// A handle naming the module that holds `address` without loading anything.
void* ModuleHandleOf(const void* address);

}  // namespace vela::platform

#endif  // VELA_PLATFORM_MODULE_H_
