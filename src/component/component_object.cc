#include "component/component_object.h"

#include "platform/module.h"

namespace vela {

namespace {

std::atomic<uint32_t> liveObjectCount{0};

// Any address inside this module names it.
const char kModuleAnchor = 0;

}  // namespace

uint32_t LiveObjectCount() { return liveObjectCount.load(); }

ModuleHandle ThisModuleHandle() { return platform::ModuleHandleOf(&kModuleAnchor); }

ComponentObject::ComponentObject() { liveObjectCount.fetch_add(1); }

ComponentObject::~ComponentObject() {
  if (owner_ != nullptr) owner_->Release();
  liveObjectCount.fetch_sub(1);
}

Result ComponentObject::Initialize() { return kFwSuccess; }

void ComponentObject::Uninitialize() {}

IComponentOwner* ComponentObject::GetOwner() { return owner_; }

void ComponentObject::SetOwner(IComponentOwner* owner) {
  if (owner == owner_) return;
  if (owner != nullptr) owner->AddRef();
  if (owner_ != nullptr) owner_->Release();
  owner_ = owner;
}

Result ComponentObject::AttachOwner(IComponentOwner* owner) {
  if (owner != nullptr) {
    Result r = owner->LockModule(ThisModuleHandle());
    if (Failed(r)) return r;
  }
  SetOwner(owner);
  return kFwSuccess;
}

uint64_t ComponentObject::AddRefObject() { return refCount_.fetch_add(1) + 1; }

uint64_t ComponentObject::ReleaseObject() {
  const uint64_t count = refCount_.fetch_sub(1) - 1;
  if (count != 0) return count;
  Uninitialize();
  // The owner may hold the last reference that keeps this module loaded: keep
  // it alive across the destruction, then unlock and let it go.
  IComponentOwner* owner = owner_;
  if (owner != nullptr) owner->AddRef();
  delete this;
  if (owner != nullptr) {
    owner->UnlockModule(ThisModuleHandle());
    owner->Release();
  }
  return 0;
}

}  // namespace vela
