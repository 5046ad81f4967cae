/*
 * Implements a reference-counted container of typed values and a callback that logs the calls made
 * to it, and turns container contents into JSON. Values enter the container through its setters,
 * which meet in Store, and leave through getters that check the stored type with Find. The
 * callback's methods pass a JSON record to Record, and Calls hands back the log under the same
 * mutex. ValueToJson and ContainerToJson call each other to walk nested containers, using only the
 * interfaces, so they also read containers implemented elsewhere.
 */
#include "engine_objects.h"

#include <algorithm>
#include <utility>

#include "platform/unicode.h"

namespace vela::kupe {

namespace {

using json = nlohmann::ordered_json;

// Containers of the session use small keys; a foreign container is probed
// from 0 up until every value was found or this many keys were tried.
constexpr uint32_t kKeysProbed = 1024;
// A text this long is no value of a session event.
constexpr int64_t kMaxTextChars = 0x7FFFFFFF;

// Callers name Interface explicitly, so the untyped pointer stored in *out is the interface's
// address, not that of the implementing class.
template <typename Interface>
Result Answer(Interface* self, const Guid& iid, const Guid& own, void** out) {
  if (out == nullptr) return kFwInvalidArgument;
  if (iid != own && iid != kBaseInterfaceId) {
    *out = nullptr;
    return kFwNoInterface;
  }
  *out = self;
  self->AddRef();
  return kFwSuccess;
}

json Text(const char16_t* text) {
  if (text == nullptr) return nullptr;
  return platform::Utf16ToUtf8(text);
}

// Asks for the length first, then copies into a buffer with one extra unit for the terminator. The
// text is cut at its first zero unit, whatever length was reported.
bool TextValue(IValueBag* bag, uint32_t key, std::string* text) {
  int64_t length = 0;
  // The upper bound keeps the cast to a 32-bit capacity exact: the longest accepted length,
  // 0x7FFFFFFE, gives a buffer of 0x7FFFFFFF units.
  if (!bag->GetStringLength(key, &length) || length < 0 || length >= kMaxTextChars) return false;
  std::u16string buffer(static_cast<size_t>(length) + 1, u'\0');
  if (!bag->GetString(key, buffer.data(), static_cast<uint32_t>(buffer.size()))) return false;
  buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
  *text = platform::Utf16ToUtf8(buffer);
  return true;
}

// The interface cannot list keys, so they are probed upwards until GetCount values have turned up.
// With keys 1 and 5 the loop ends after key 5; a value under key 1024 or above is left out.
json ContainerToJson(IValueBag* bag, int depth) {
  json values = json::object();
  const uint32_t count = bag->GetCount();
  uint32_t found = 0;
  for (uint32_t key = 0; key < kKeysProbed && found < count; ++key) {
    if (!bag->HasValue(key)) continue;
    ++found;
    values[std::to_string(key)] = ValueToJson(bag, key, depth);
  }
  return values;
}

}  // namespace

// --- EngineValueBag ---

RefPtr<EngineValueBag> EngineValueBag::New() { return RefPtr<EngineValueBag>(new EngineValueBag()); }

EngineValueBag::~EngineValueBag() {
  for (auto& [key, value] : values_) {
    if (auto* object = std::get_if<IUnknownBase*>(&value)) (*object)->Release();
  }
}

Result EngineValueBag::QueryInterface(const Guid& iid, void** out) {
  return Answer<IValueBag>(this, iid, kValueBagInterfaceId, out);
}

uint64_t EngineValueBag::AddRef() { return ++refs_; }

uint64_t EngineValueBag::Release() {
  // The count is kept in a local because refs_ is gone once the object has deleted itself.
  const uint64_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

// Null means either a missing key or a value of another type, so the getters fail alike for both.
// The pointer refers into the map and is good only until the key is stored again.
template <typename T>
const T* EngineValueBag::Find(uint32_t key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : std::get_if<T>(&it->second);
}

// Takes over the reference that the caller has already added to an object; Store itself adds none.
void EngineValueBag::Store(uint32_t key, Value value) {
  auto it = values_.find(key);
  if (it == values_.end()) {
    values_.emplace(key, std::move(value));
    return;
  }
  // The old object is released after the new value is in place, so that a
  // value stored again under its own key survives.
  Value old = std::exchange(it->second, std::move(value));
  // The variant holds a plain pointer, whose destruction releases nothing, so the container's
  // reference must be given back by hand.
  if (auto* object = std::get_if<IUnknownBase*>(&old)) (*object)->Release();
}

uint32_t EngineValueBag::GetCount() { return static_cast<uint32_t>(values_.size()); }

bool EngineValueBag::HasValue(uint32_t key) { return values_.count(key) != 0; }

bool EngineValueBag::GetStringLength(uint32_t key, int64_t* length) {
  const std::u16string* text = Find<std::u16string>(key);
  if (text == nullptr || length == nullptr) return false;
  *length = static_cast<int64_t>(text->size());
  return true;
}

bool EngineValueBag::GetObject(uint32_t key, IUnknownBase** out) {
  IUnknownBase* const* object = Find<IUnknownBase*>(key);
  if (object == nullptr || out == nullptr) return false;
  *out = *object;
  (*out)->AddRef();
  return true;
}

bool EngineValueBag::GetString(uint32_t key, char16_t* buffer, uint32_t capacity) {
  const std::u16string* text = Find<std::u16string>(key);
  // The capacity includes the terminator: a text of 3 units needs a capacity of at least 4.
  if (text == nullptr || buffer == nullptr || text->size() >= capacity) return false;
  std::copy(text->begin(), text->end(), buffer);
  buffer[text->size()] = u'\0';
  return true;
}

bool EngineValueBag::GetNumber(uint32_t key, uint32_t* value) {
  const uint32_t* number = Find<uint32_t>(key);
  if (number == nullptr || value == nullptr) return false;
  *value = *number;
  return true;
}

bool EngineValueBag::SetObject(uint32_t key, IUnknownBase* object) {
  if (object == nullptr) return false;
  // Must precede Store, which may release this same object as the old value; a count of 1 then
  // goes to 2 and back to 1, never to 0.
  object->AddRef();
  Store(key, object);
  return true;
}

bool EngineValueBag::SetString(uint32_t key, const char16_t* text) {
  if (text == nullptr) return false;
  Store(key, std::u16string(text));
  return true;
}

bool EngineValueBag::SetNumber(uint32_t key, uint32_t value) {
  Store(key, value);
  return true;
}

// Flags share the number type: 5 is stored as 1, and GetNumber reads it back.
bool EngineValueBag::SetFlag(uint32_t key, uint32_t value) { return SetNumber(key, value != 0 ? 1 : 0); }

std::vector<uint32_t> EngineValueBag::Keys() const {
  std::vector<uint32_t> keys;
  for (const auto& [key, value] : values_) keys.push_back(key);
  return keys;
}

// --- EngineSessionCallback ---

RefPtr<EngineSessionCallback> EngineSessionCallback::New() {
  return RefPtr<EngineSessionCallback>(new EngineSessionCallback());
}

Result EngineSessionCallback::QueryInterface(const Guid& iid, void** out) {
  return Answer<ISessionCallback>(this, iid, kSessionCallbackInterfaceId, out);
}

uint64_t EngineSessionCallback::AddRef() { return ++refs_; }

uint64_t EngineSessionCallback::Release() {
  const uint64_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

void EngineSessionCallback::Record(json call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

Result EngineSessionCallback::SetProductValue(uint32_t sessionNumber, const char16_t* productId,
                                              const char16_t* valueName, uint64_t value) {
  Record({{"call", "SetProductValue"},
          {"session", sessionNumber},
          {"product", Text(productId)},
          {"name", Text(valueName)},
          {"value", value}});
  return kOk;
}

Result EngineSessionCallback::SetItemCode(uint32_t sessionNumber, const char16_t* item, uint32_t code) {
  Record({{"call", "SetItemCode"}, {"session", sessionNumber}, {"item", Text(item)}, {"code", code}});
  return kOk;
}

Result EngineSessionCallback::NotifyItem(uint32_t sessionNumber, const char16_t* item) {
  Record({{"call", "NotifyItem"}, {"session", sessionNumber}, {"item", Text(item)}});
  return kOk;
}

Result EngineSessionCallback::Reserved(int slot) {
  Record({{"call", "Reserved" + std::to_string(slot)}});
  return kENotImpl;
}

json EngineSessionCallback::Calls() const {
  // The returned copy is made before the lock is released, so later calls do not alter it.
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// --- Reading values ---

bool TextOfObject(IUnknownBase* object, std::u16string* text) {
  if (object == nullptr) return false;
  RefPtr<ITextObject> textObject;
  if (Failed(object->QueryInterface(kTextObjectInterfaceId, textObject.PutVoid())) || !textObject) {
    return false;
  }
  // The length comes from the object, so zero units inside the text are kept, unlike in TextValue.
  // Null characters count as an empty text, not a failure.
  const char16_t* chars = textObject->GetText();
  *text = chars == nullptr ? std::u16string() : std::u16string(chars, textObject->GetLength());
  return true;
}

// The type is found by trying each getter in turn, since the interface does not report it. Each
// nested container lowers depth by one, which also ends the walk when containers hold each other.
// With depth 1, a container's numbers and texts appear, but containers inside it become null.
json ValueToJson(IValueBag* bag, uint32_t key, int depth) {
  if (bag == nullptr || !bag->HasValue(key)) return nullptr;
  uint32_t number = 0;
  if (bag->GetNumber(key, &number)) return number;
  std::string text;
  if (TextValue(bag, key, &text)) return text;
  RefPtr<IUnknownBase> object;
  if (!bag->GetObject(key, object.Put()) || !object) return nullptr;
  std::u16string objectText;
  // Tried before the depth check, so a text object is still written at depth 0.
  if (TextOfObject(object.get(), &objectText)) return {{"textObject", platform::Utf16ToUtf8(objectText)}};
  RefPtr<IValueBag> inner;
  if (depth <= 0 || Failed(object->QueryInterface(kValueBagInterfaceId, inner.PutVoid())) || !inner) {
    return nullptr;
  }
  return ContainerToJson(inner.get(), depth - 1);
}

}  // namespace vela::kupe
