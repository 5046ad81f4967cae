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
#include "vela/module_suffix.h"
#include "vela/value_bag.h"

namespace vela {

// An event object of the framework. On this platform it is the framework's
// own event (a platform::Event of the build that made bkLib); it is waited
// on and signalled only through the services below, or by code of the same
// build.
using WaitableHandle = void*;
// A module-name object of the framework.
using ModuleNameHandle = void*;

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

  // --- version 2 ---

  // Texts and paths. Each returns a new text object with one reference for
  // the caller, or null on failure.
  //
  // `text` with every "%NAME%" replaced by the value of the path variable
  // NAME (the environment variable of the same name); null when a variable
  // is unset or empty, or a "%" is left unpaired.
  ITextObject* (*ExpandPathVariable)(const char16_t* text);
  // `name` joined to `dir` with exactly one separator between them (trailing
  // separators of `dir` and leading ones of `name` are not doubled); null
  // for an empty directory or name, or a path longer than the platform
  // allows (4095 bytes of UTF-8 here).
  ITextObject* (*JoinPath)(const char16_t* dir, const char16_t* name);
  // The path from which derived files of `path` are named (a backup is this
  // path with ".bak" appended): `path` itself; null when it is empty.
  ITextObject* (*DerivePath)(const char16_t* path);

  // Files. Deletes the regular file at `path`; a read-only one only with
  // kDeleteForce. False when nothing was deleted: no such file, a directory,
  // a read-only file without the flag, or a failed deletion.
  bool (*DeleteFile)(const char16_t* path, uint32_t flags);

  // Events. A new event object: `manualReset` nonzero for one that stays
  // signalled until reset, zero for one that lets one wait through;
  // `initialState` nonzero for signalled; the other arguments must be zero
  // or null (security, name, flags, access). Null on failure. The handle
  // is valid until CloseEventObject; the calls below refuse a null one, and
  // Close of null does nothing.
  WaitableHandle (*CreateEventObject)(const void* security, uint32_t manualReset, uint32_t initialState,
                                      const char16_t* name, uint32_t flags, uint32_t access);
  bool (*SignalEventObject)(WaitableHandle event);
  bool (*ResetEventObject)(WaitableHandle event);
  // True when the event was signalled within `timeoutMs` (0xFFFFFFFF: no
  // limit); an auto-reset event is reset by the wait that sees it.
  bool (*WaitEventObject)(WaitableHandle event, uint32_t timeoutMs);
  void (*CloseEventObject)(WaitableHandle event);

  // Objects, each with one reference for the caller; null on failure (for
  // a text object also when `text` is null).
  IValueBag* (*CreateValueBag)();
  ITextObject* (*CreateTextObject)(const char16_t* text);

  // The error report: records that `code` failed in the code at `address`
  // of the calling module, with two values of the caller's choosing, where
  // the product's support tools find it (one JSON line in
  // "error_reports.jsonl" of the state directory, naming the module file
  // that holds `address`). False when it could not be stored.
  bool (*SubmitErrorReport)(Result code, const void* address, uint32_t value1, uint32_t value2);

  // --- version 3 ---

  // The module-name object: names the module holding `address` as `name`
  // (e.g. "VelaKupeHandler") from its load to its unload; error reports of
  // that module carry the name. Null on failure (a name of 64 bytes or more
  // in UTF-8, or too many names). The name is copied.
  ModuleNameHandle (*RegisterModuleName)(const char16_t* name, const void* address);
  void (*UnregisterModuleName)(ModuleNameHandle handle);

  // --- version 4 ---

  // The silo of an isolated installation, told by the library at its start
  // when it found one. The framework keeps each value and reports it (a
  // trace, and the path variables "%VelaSiloId%", "%VelaRegistryHive%",
  // "%VelaRegistryView%"); a framework with a silo keeps its state in a
  // state directory of its own and is installed where its file lies. Each
  // returns false, keeping what it had, for a null or malformed value:
  // `siloId` must be a braced GUID text ("{XXXXXXXX-XXXX-...}"),
  // `registryHive` a key path of less than 256 bytes in UTF-8, and
  // `registryView` 0 (native), 0x100 (64-bit) or 0x200 (32-bit).
  bool (*SetSilo)(const char16_t* siloId);
  bool (*SetRegistryHive)(const char16_t* registryHive);
  bool (*SetRegistryView)(uint32_t registryView);

  // Later services are appended here.
};

inline constexpr uint32_t kFrameworkServicesVersion = 4;
inline constexpr uint32_t kDeleteForce = 1;  // the flag the library always passes

// True when `services` filled `member` and it is set.
#define VELA_FRAMEWORK_HAS(services, member)                                          \
  ((services) != nullptr &&                                                           \
   (services)->size >= offsetof(::vela::FrameworkServices, member) + sizeof((services)->member) && \
   (services)->member != nullptr)

using GetFrameworkServicesFunction = const FrameworkServices* (*)();
inline constexpr char kGetFrameworkServicesExport[] = "GetFrameworkServices";
inline constexpr char kFrameworkLibraryName[] = "bkLib" VELA_MODULE_SUFFIX;

}  // namespace vela

#endif  // VELA_FRAMEWORK_H_
