// The framework's text object: an immutable wide text behind a reference count.
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "component/component_object.h"
#include "services.h"

namespace vela::bklib {

namespace {

class TextObject final : public ComponentObject, public ITextObject {
 public:
  explicit TextObject(std::u16string text) : text_(std::move(text)) {}

  Result QueryInterface(const Guid& iid, void** out) override {
    return AnswerInterface<ITextObject>(this, iid, {kTextObjectInterfaceId, kBaseInterfaceId}, out);
  }
  uint64_t AddRef() override { return AddRefObject(); }
  uint64_t Release() override { return ReleaseObject(); }

  // The text is const, so the pointer stays valid and unchanged for as long as the object lives.
  const char16_t* GetText() override { return text_.c_str(); }
  uint32_t GetLength() override { return static_cast<uint32_t>(text_.size()); }

 private:
  ~TextObject() override = default;

  const std::u16string text_;
};

}  // namespace

ITextObject* NewTextObject(std::u16string text) {
  // GetLength narrows the size to 32 bits; refusing longer texts here keeps that cast exact.
  if (text.size() >= UINT32_MAX) return nullptr;
  auto* object = new (std::nothrow) TextObject(std::move(text));
  // This is the caller's one reference; the caller ends it with Release.
  if (object != nullptr) object->AddRef();
  return object;
}

ITextObject* CreateTextObject(const char16_t* text) {
  if (text == nullptr) return nullptr;
  // Only copying the text can throw here: NewTextObject allocates the object with nothrow and
  // moves the text in.
  try {
    return NewTextObject(std::u16string(text));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace vela::bklib
