// The binary contract of the component framework, shared with hosts and
// components built separately. Every interface is an abstract class whose
// virtual operations are in slot order; none has a virtual destructor (an
// object is destroyed by its own last Release). Result codes are int32_t,
// reference counts uint64_t, identifiers Guid by reference.
#ifndef VELA_COMPONENT_H_
#define VELA_COMPONENT_H_

#include <cstdint>

#include "vela/guid.h"
#include "vela/result.h"

namespace vela {

// A module handle names one loaded module file (its base address here).
using ModuleHandle = void*;

// The three operations every interface begins with.
class IUnknownBase {
 public:
  // Stores the interface for `iid` in *out with one reference added, or null
  // in *out and a failure code.
  virtual Result QueryInterface(const Guid& iid, void** out) = 0;
  // Atomic add 1; returns the new count.
  virtual uint64_t AddRef() = 0;
  // Atomic subtract 1; returns the new count, 0 when the object is gone.
  virtual uint64_t Release() = 0;

 protected:
  ~IUnknownBase() = default;
};

// An object of the host that owns a component object: keeps the component's
// module loaded while the object lives.
class IComponentOwner : public IUnknownBase {
 public:
  virtual Result LockModule(ModuleHandle module) = 0;
  virtual void UnlockModule(ModuleHandle module) = 0;

 protected:
  ~IComponentOwner() = default;
};

// Creates the objects of one class.
class IComponentFactory : public IUnknownBase {
 public:
  virtual Result CreateInstance(const Guid& iid, void** out) = 0;
  virtual Result CreateInstanceWithOwner(const Guid& iid, void** out, IComponentOwner* owner) = 0;

 protected:
  ~IComponentFactory() = default;
};

// The base identifiers: a factory accepts both as its basic interface.
inline constexpr Guid kBaseInterfaceId = MakeGuid("00000000-0000-0000-0000-000000000000");
inline constexpr Guid kBaseInterfaceIdAlt = MakeGuid("00000001-0000-0000-0000-000000000000");
inline constexpr Guid kFactoryInterfaceId = MakeGuid("AE9A53F3-AF14-4C9D-A26E-77B5D287A9CF");

// The two exports of every component file.
using GetFactoryFunction = Result (*)(const Guid* classId, IComponentFactory** out);
using GetObjectCountFunction = uint32_t (*)();
inline constexpr char kGetFactoryExport[] = "GetFactory";
inline constexpr char kGetObjectCountExport[] = "GetObjectCount";

}  // namespace vela

#endif  // VELA_COMPONENT_H_
