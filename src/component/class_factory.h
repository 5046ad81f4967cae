// The factory of one class of ComponentObjects, and the GetFactory export
// built on it. T derives from ComponentObject, is default-constructible and
// answers QueryInterface for the interfaces it offers.
#ifndef VELA_COMPONENT_CLASS_FACTORY_H_
#define VELA_COMPONENT_CLASS_FACTORY_H_

#include <new>

#include "component/component_object.h"
#include "vela/component.h"

namespace vela {

template <typename T>
class ClassFactory : public ComponentObject, public IComponentFactory {
 public:
  // Null out: 0x80010203. The base identifiers and kFactoryInterfaceId give
  // this factory; any other stores null and gives 0x80010200.
  Result QueryInterface(const Guid& iid, void** out) override {
    return AnswerInterface<IComponentFactory>(this, iid, {kBaseInterfaceId, kBaseInterfaceIdAlt, kFactoryInterfaceId},
                                              out);
  }
  uint64_t AddRef() override { return AddRefObject(); }
  uint64_t Release() override { return ReleaseObject(); }

  Result CreateInstance(const Guid& iid, void** out) override {
    return CreateInstanceWithOwner(iid, out, nullptr);
  }

  // A new T with one reference in *out, initialised, with `owner` stored
  // (no LockModule here). On failure no object is left and *out is null.
  Result CreateInstanceWithOwner(const Guid& iid, void** out, IComponentOwner* owner) override {
    if (out == nullptr) return kFwInvalidArgument;
    *out = nullptr;
    T* object = nullptr;
    try {
      object = new (std::nothrow) T();
    } catch (const std::bad_alloc&) {
      object = nullptr;  // the construction ran out of memory
    }
    if (object == nullptr) return kFwOutOfMemory;
    Result r = object->QueryInterface(iid, out);
    if (Failed(r)) {
      delete object;
      return r;
    }
    r = object->Initialize();
    if (Failed(r)) {
      delete object;
      *out = nullptr;
      return r;
    }
    if (owner != nullptr) object->SetOwner(owner);
    return r;
  }
};

// GetFactory of a module whose one class is `classId`: a new Factory with one
// reference in *out. Null out or another class: 0x80010203, nothing written.
template <typename Factory>
Result GetClassFactory(const Guid& classId, const Guid* requested, IComponentFactory** out) {
  if (out == nullptr || requested == nullptr || *requested != classId) return kFwInvalidArgument;
  Factory* factory = new (std::nothrow) Factory();
  if (factory == nullptr) return kFwOutOfMemory;
  *out = static_cast<IComponentFactory*>(factory);
  factory->AddRef();
  return kFwSuccess;
}

}  // namespace vela

#endif  // VELA_COMPONENT_CLASS_FACTORY_H_
