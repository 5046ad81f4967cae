// The framework library (bkLib): the process-wide services it offers the
// library and its components, reached through its one export.
//
// GetFrameworkServices returns a table that lives as long as the framework
// library stays loaded. The table only grows: new services are appended at
// its end and `size` says how many bytes the framework filled, so a caller
// built against a newer table checks FrameworkHas() before calling a service
// that an older framework may lack.
#ifndef VELA_FRAMEWORK_H_
#define VELA_FRAMEWORK_H_

#include <cstddef>
#include <cstdint>

#include "vela/component.h"

namespace vela {

// Creates objects from component files and, as an owner, keeps modules loaded.
class IFrameworkModuleLoader : public IComponentOwner {
 public:
  // Loads the component file at `path` (zero-terminated UTF-16), creates an
  // object of `classId` and stores its `iid` interface in *out.
  virtual Result CreateObjectFromFile(const char16_t* path, const Guid& classId, const Guid& iid,
                                      uint32_t flags, void** out) = 0;

 protected:
  ~IFrameworkModuleLoader() = default;
};

inline constexpr Guid kModuleLoaderInterfaceId = MakeGuid("3C1B7A52-9E04-4D6B-8F2A-51C0E7D94B13");
inline constexpr uint32_t kLoaderFlags = 3;  // the flags the library always passes

struct FrameworkServices {
  uint32_t size;     // bytes of this table the framework filled
  uint32_t version;  // kFrameworkServicesVersion of the framework

  // The framework's installation directory, zero-terminated, into `buffer`.
  // *sizeBytes: in, the buffer's size in bytes; out, the bytes needed with the
  // terminating zero. False (nothing written) when the buffer is too small.
  bool (*GetInstallationDirectory)(char16_t* buffer, uint32_t* sizeBytes);
  // The process-wide module loader with one reference for the caller; null on failure.
  IFrameworkModuleLoader* (*GetModuleLoader)();

  // Later services are appended here.
};

inline constexpr uint32_t kFrameworkServicesVersion = 1;

// True when `services` filled `member` and it is set.
#define VELA_FRAMEWORK_HAS(services, member)                                          \
  ((services) != nullptr &&                                                           \
   (services)->size >= offsetof(::vela::FrameworkServices, member) + sizeof((services)->member) && \
   (services)->member != nullptr)

using GetFrameworkServicesFunction = const FrameworkServices* (*)();
inline constexpr char kGetFrameworkServicesExport[] = "GetFrameworkServices";
inline constexpr char kFrameworkLibraryName[] = "bkLib.so";

}  // namespace vela

#endif  // VELA_FRAMEWORK_H_
