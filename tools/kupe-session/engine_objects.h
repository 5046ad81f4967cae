// The update engine's own objects of a session, as the engine hands them to
// the handler: value containers (the events and the containers inside them)
// and the session callback. They implement the interfaces of include/vela/
// exactly, slot for slot, and nothing of the library is linked into them.
//
// Both are reference-counted (atomic counts; the last Release deletes) and
// answer QueryInterface with the framework's codes: 0x00010000 with a
// reference added, 0x80010200 (null stored) for another interface,
// 0x80010203 for a null out. A container is used by one thread at a time;
// the callback records its calls under a lock, from any thread.
#ifndef VELA_TOOLS_KUPE_SESSION_ENGINE_OBJECTS_H_
#define VELA_TOOLS_KUPE_SESSION_ENGINE_OBJECTS_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "component/ref_ptr.h"
#include "vela/session.h"
#include "vela/value_bag.h"

namespace vela::kupe {

// A container of texts, numbers and objects under 32-bit keys. A text is
// what SetString stored (GetString and GetStringLength see only texts); a
// number is what SetNumber or SetFlag stored; an object is held with a
// reference of the container's own, released when the key is replaced or
// the container goes. Storing under a key replaces whatever it held.
class EngineValueBag final : public IValueBag {
 public:
  // A new empty container with one reference for the caller.
  static RefPtr<EngineValueBag> New();

  Result QueryInterface(const Guid& iid, void** out) override;
  uint64_t AddRef() override;
  uint64_t Release() override;

  uint32_t GetCount() override;
  bool HasValue(uint32_t key) override;
  bool GetStringLength(uint32_t key, int64_t* length) override;
  bool GetObject(uint32_t key, IUnknownBase** out) override;
  // False, nothing written, unless capacity > the text's length.
  bool GetString(uint32_t key, char16_t* buffer, uint32_t capacity) override;
  bool GetNumber(uint32_t key, uint32_t* value) override;
  // False for a null object.
  bool SetObject(uint32_t key, IUnknownBase* object) override;
  // False for a null text.
  bool SetString(uint32_t key, const char16_t* text) override;
  bool SetNumber(uint32_t key, uint32_t value) override;
  bool SetFlag(uint32_t key, uint32_t value) override;

  // The keys held, in increasing order.
  std::vector<uint32_t> Keys() const;

 private:
  using Value = std::variant<uint32_t, std::u16string, IUnknownBase*>;

  EngineValueBag() = default;
  ~EngineValueBag();
  void Store(uint32_t key, Value value);
  template <typename T>
  const T* Find(uint32_t key) const;

  std::atomic<uint64_t> refs_{0};
  std::map<uint32_t, Value> values_;
};

// The engine's callback of one session: answers every call with 0 and
// records it; the reserved slots answer 0x80004001 and are recorded too.
class EngineSessionCallback final : public ISessionCallback {
 public:
  static RefPtr<EngineSessionCallback> New();

  Result QueryInterface(const Guid& iid, void** out) override;
  uint64_t AddRef() override;
  uint64_t Release() override;

  Result SetProductValue(uint32_t sessionNumber, const char16_t* productId, const char16_t* valueName,
                         uint64_t value) override;
  Result Reserved1() override { return Reserved(1); }
  Result Reserved2() override { return Reserved(2); }
  Result SetItemCode(uint32_t sessionNumber, const char16_t* item, uint32_t code) override;
  Result Reserved3() override { return Reserved(3); }
  Result Reserved4() override { return Reserved(4); }
  Result Reserved5() override { return Reserved(5); }
  Result NotifyItem(uint32_t sessionNumber, const char16_t* item) override;

  // The calls so far, in order, each an object with "call" and its arguments
  // (texts as UTF-8; a null text as null).
  nlohmann::ordered_json Calls() const;

 private:
  EngineSessionCallback() = default;
  ~EngineSessionCallback() = default;
  Result Reserved(int slot);
  void Record(nlohmann::ordered_json call);

  std::atomic<uint64_t> refs_{0};
  mutable std::mutex mutex_;
  nlohmann::ordered_json calls_ = nlohmann::ordered_json::array();
};

// The text of an object that offers ITextObject; false for any other.
bool TextOfObject(IUnknownBase* object, std::u16string* text);

// One value of `bag` as JSON: a number, a text (UTF-8), a nested container
// as an object keyed by the decimal key (followed `depth` levels), a text
// object as {"textObject": text}; anything else as null.
nlohmann::ordered_json ValueToJson(IValueBag* bag, uint32_t key, int depth = 4);

}  // namespace vela::kupe

#endif  // VELA_TOOLS_KUPE_SESSION_ENGINE_OBJECTS_H_
