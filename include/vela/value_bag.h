// A container of values under unsigned 32-bit keys: session events are
// containers, the framework creates empty ones, and global events carry their
// data in one. A value is a text, a number (a flag is the number 0 or 1) or
// an object; storing under a key replaces what the key held.
//
// The order of the operations below is this project's own contract between
// the library, the framework stand-in and the hosts built against these
// headers: the update engine's container offers the operations the library
// calls, in this order, but its further operations and their places are not
// part of any layout the library relies on. A host that implements
// IValueBag for the library implements exactly these slots.
#ifndef VELA_VALUE_BAG_H_
#define VELA_VALUE_BAG_H_

#include <cstdint>

#include "vela/component.h"

namespace vela {

inline constexpr Guid kValueBagInterfaceId = MakeGuid("9958D891-C319-4C6C-BEB9-F9BFB37EA493");

// The framework's containers take a null pointer argument as a failure
// (false), changing nothing; callers pass none to any container.
class IValueBag : public IUnknownBase {
 public:
  // The number of values held.
  virtual uint32_t GetCount() = 0;
  virtual bool HasValue(uint32_t key) = 0;
  // The length in characters (without the terminating zero) of the text at
  // `key`; false when there is no text there.
  virtual bool GetStringLength(uint32_t key, int64_t* length) = 0;
  // The object at `key`, with one reference for the caller; false (and null
  // in *out) when there is no object there.
  virtual bool GetObject(uint32_t key, IUnknownBase** out) = 0;
  // The text at `key`, zero-terminated, into `buffer` of `capacity`
  // characters; false when it is not a text or does not fit.
  virtual bool GetString(uint32_t key, char16_t* buffer, uint32_t capacity) = 0;
  // False when there is no number (or flag) there.
  virtual bool GetNumber(uint32_t key, uint32_t* value) = 0;
  // Stores `object` with a reference of the container's own; the object it
  // replaces, and every object left at the container's end, is released.
  virtual bool SetObject(uint32_t key, IUnknownBase* object) = 0;
  // Stores a copy of the zero-terminated `text`.
  virtual bool SetString(uint32_t key, const char16_t* text) = 0;
  virtual bool SetNumber(uint32_t key, uint32_t value) = 0;
  // Stores 0 or 1 (any other value is stored as 1).
  virtual bool SetFlag(uint32_t key, uint32_t value) = 0;

 protected:
  ~IValueBag() = default;
};

// A text object: an immutable wide text behind a reference count, created by
// the framework and stored in containers with SetObject.
inline constexpr Guid kTextObjectInterfaceId = MakeGuid("3E7A5C19-6B2D-4F80-A1C4-9D05E8B7F362");

class ITextObject : public IUnknownBase {
 public:
  // The text, zero-terminated; valid while the object lives.
  virtual const char16_t* GetText() = 0;
  // Its length in characters, without the terminating zero.
  virtual uint32_t GetLength() = 0;

 protected:
  ~ITextObject() = default;
};

}  // namespace vela

#endif  // VELA_VALUE_BAG_H_
