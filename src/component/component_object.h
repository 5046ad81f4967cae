// The base of every reference-counted object of a module, and the module's
// count of live objects (what GetObjectCount reports).
//
// A concrete class derives from ComponentObject and from its interfaces and
// implements each interface's AddRef/Release with AddRefObject/ReleaseObject,
// so all its interfaces share one count. Counts change only atomically; any
// thread may AddRef, Release or create objects.
#ifndef VELA_COMPONENT_COMPONENT_OBJECT_H_
#define VELA_COMPONENT_COMPONENT_OBJECT_H_

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "vela/component.h"

namespace vela {

// The number of ComponentObjects of this module that exist.
uint32_t LiveObjectCount();
// The handle of the module this code is linked into.
ModuleHandle ThisModuleHandle();

class ComponentObject {
 public:
  ComponentObject();  // count 0, no owner, live objects + 1
  ComponentObject(const ComponentObject&) = delete;
  ComponentObject& operator=(const ComponentObject&) = delete;

  // Releases the owner; live objects - 1. Concrete classes release what they
  // hold first.
  virtual ~ComponentObject();
  // Called once by the creator after the first interface was handed out.
  virtual Result Initialize();
  // Called by the last Release before destruction.
  virtual void Uninitialize();
  // The owner, no reference added.
  virtual IComponentOwner* GetOwner();
  // Stores `owner` with a reference of its own, releasing the one stored.
  virtual void SetOwner(IComponentOwner* owner);
  // Locks this module with `owner` (a failure is returned, nothing stored),
  // then SetOwner. kFwSuccess.
  virtual Result AttachOwner(IComponentOwner* owner);

  uint64_t referenceCount() const { return refCount_.load(); }

 protected:
  uint64_t AddRefObject();
  // The last release: Uninitialize, destroy, then the owner's UnlockModule
  // with this module's handle and the release of the owner.
  uint64_t ReleaseObject();

 private:
  std::atomic<uint64_t> refCount_{0};
  IComponentOwner* owner_ = nullptr;
};

// QueryInterface of an object that offers one interface: stores `self` with
// a reference added when `iid` is one of `accepted`; null and kFwNoInterface
// otherwise; kFwInvalidArgument for a null `out`.
template <typename Interface>
Result AnswerInterface(Interface* self, const Guid& iid, std::initializer_list<Guid> accepted, void** out) {
  if (out == nullptr) return kFwInvalidArgument;
  for (const Guid& id : accepted) {
    if (iid == id) {
      *out = self;
      self->AddRef();
      return kFwSuccess;
    }
  }
  *out = nullptr;
  return kFwNoInterface;
}

}  // namespace vela

#endif  // VELA_COMPONENT_COMPONENT_OBJECT_H_
