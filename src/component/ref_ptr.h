// A holder of one reference to an interface: Release on destruction.
#ifndef VELA_COMPONENT_REF_PTR_H_
#define VELA_COMPONENT_REF_PTR_H_

#include <utility>

namespace vela {

template <typename T>
class RefPtr {
 public:
  RefPtr() = default;
  // Takes a reference of its own on `p`.
  explicit RefPtr(T* p) : p_(p) {
    if (p_ != nullptr) p_->AddRef();
  }
  // Takes over the reference the caller holds on `p`.
  static RefPtr Adopt(T* p) {
    RefPtr r;
    r.p_ = p;
    return r;
  }
  RefPtr(const RefPtr& other) : RefPtr(other.p_) {}
  RefPtr(RefPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  RefPtr& operator=(RefPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~RefPtr() { Reset(); }

  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Gives up the reference without releasing it.
  T* Detach() { return std::exchange(p_, nullptr); }
  // Releases what is held and returns the slot for an out argument.
  T** Put() {
    Reset();
    return &p_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace vela

#endif  // VELA_COMPONENT_REF_PTR_H_
