// The framework's value container: texts, numbers and objects under 32-bit
// keys, one map behind a lock.
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <variant>

#include "component/component_object.h"
#include "component/ref_ptr.h"
#include "services.h"

namespace vela::bklib {

namespace {

// Each key holds one value of one kind. A getter asked for another kind fails as it does for a
// missing key, while a setter replaces the old value whatever its kind was.
class ValueBag final : public ComponentObject, public IValueBag {
 public:
  Result QueryInterface(const Guid& iid, void** out) override {
    return AnswerInterface<IValueBag>(this, iid, {kValueBagInterfaceId, kBaseInterfaceId}, out);
  }
  uint64_t AddRef() override { return AddRefObject(); }
  uint64_t Release() override { return ReleaseObject(); }

  uint32_t GetCount() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<uint32_t>(values_.size());
  }

  bool HasValue(uint32_t key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.count(key) != 0;
  }

  bool GetStringLength(uint32_t key, int64_t* length) override {
    if (length == nullptr) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::u16string* text = Find<std::u16string>(key);
    if (text == nullptr) return false;
    *length = static_cast<int64_t>(text->size());
    return true;
  }

  bool GetObject(uint32_t key, IUnknownBase** out) override {
    if (out == nullptr) return false;
    // The lock is held until the caller's reference is counted; otherwise a concurrent Store could
    // release the object's last reference between the lookup and AddRef.
    std::lock_guard<std::mutex> lock(mutex_);
    const RefPtr<IUnknownBase>* object = Find<RefPtr<IUnknownBase>>(key);
    *out = object != nullptr ? object->get() : nullptr;
    if (*out == nullptr) return false;
    (*out)->AddRef();
    return true;
  }

  bool GetString(uint32_t key, char16_t* buffer, uint32_t capacity) override {
    if (buffer == nullptr) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::u16string* text = Find<std::u16string>(key);
    // The capacity counts characters and includes the zero: a text of 3 needs 4, and with 3 it is
    // refused and the buffer left untouched.
    if (text == nullptr || text->size() >= capacity) return false;
    std::memcpy(buffer, text->data(), text->size() * sizeof(char16_t));
    buffer[text->size()] = u'\0';
    return true;
  }

  bool GetNumber(uint32_t key, uint32_t* value) override {
    if (value == nullptr) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t* number = Find<uint32_t>(key);
    if (number == nullptr) return false;
    *value = *number;
    return true;
  }

  bool SetObject(uint32_t key, IUnknownBase* object) override {
    if (object == nullptr) return false;
    return Store(key, RefPtr<IUnknownBase>(object));
  }

  bool SetString(uint32_t key, const char16_t* text) override {
    if (text == nullptr) return false;
    // The string is built before Store is entered, so Store's own handler would not catch a
    // failure here.
    try {
      return Store(key, std::u16string(text));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  bool SetNumber(uint32_t key, uint32_t value) override { return Store(key, value); }

  // A flag is kept as a number: 5 is stored as 1, and GetNumber reads it back.
  bool SetFlag(uint32_t key, uint32_t value) override { return Store(key, value != 0 ? 1u : 0u); }

 private:
  using Value = std::variant<uint32_t, std::u16string, RefPtr<IUnknownBase>>;

  ~ValueBag() override = default;

  // The value of kind T at `key`, or null. Called under the lock.
  template <typename T>
  const T* Find(uint32_t key) const {
    // The pointer aims into the map, so it must not be used once the lock is left: a later Store
    // may change the value behind it.
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::get_if<T>(&it->second);
  }

  // Puts `value` under `key`. What the key held is let go after the lock is
  // left: releasing an object may run any code, this container's included.
  bool Store(uint32_t key, Value value) {
    try {
      std::unique_lock<std::mutex> lock(mutex_);
      // For a key already present try_emplace leaves the argument unmoved, so the new value is
      // still there to swap in. With 7 stored over a text, the map gets 7 and the parameter leaves
      // with the text.
      auto [it, inserted] = values_.try_emplace(key, std::move(value));
      if (!inserted) {
        std::swap(it->second, value);
        lock.unlock();
      }
      return true;
    } catch (const std::bad_alloc&) {
      // The map is unchanged when the new entry cannot be allocated.
      return false;
    }
  }

  std::mutex mutex_;
  std::map<uint32_t, Value> values_;
};

}  // namespace

IValueBag* CreateValueBag() {
  auto* bag = new (std::nothrow) ValueBag();
  if (bag != nullptr) bag->AddRef();
  return bag;
}

}  // namespace vela::bklib
