// A container of values under unsigned 32-bit keys: session events are
// containers, the framework creates empty ones, and global events carry their
// data in one. A value is a text, a number (a flag is the number 0 or 1) or
// an object; storing under a key replaces what the key held.
#ifndef VELA_VALUE_BAG_H_
#define VELA_VALUE_BAG_H_

#include <cstdint>

#include "vela/component.h"

namespace vela {

inline constexpr Guid kValueBagInterfaceId = MakeGuid("9958D891-C319-4C6C-BEB9-F9BFB37EA493");

class IValueBag : public IUnknownBase {
 public:
  // The number of values held.
  virtual uint32_t GetCount() = 0;
  virtual bool HasValue(uint32_t key) = 0;
  // The length in characters (without the terminating zero) of the text at `key`.
  virtual bool GetStringLength(uint32_t key, uint32_t* length) = 0;
  // The object at `key`, with one reference for the caller.
  virtual bool GetObject(uint32_t key, IUnknownBase** out) = 0;
  // The text at `key`, zero-terminated, into `buffer` of `capacity`
  // characters; false when it is not a text or does not fit.
  virtual bool GetString(uint32_t key, char16_t* buffer, uint32_t capacity) = 0;
  virtual bool GetNumber(uint32_t key, uint32_t* value) = 0;
  // Stores `object` with a reference of the container's own.
  virtual bool SetObject(uint32_t key, IUnknownBase* object) = 0;
  // Stores a copy of the zero-terminated `text`.
  virtual bool SetString(uint32_t key, const char16_t* text) = 0;
  virtual bool SetNumber(uint32_t key, uint32_t value) = 0;
  // Stores 0 or 1 (any other value is stored as 1).
  virtual bool SetFlag(uint32_t key, uint32_t value) = 0;

 protected:
  ~IValueBag() = default;
};

}  // namespace vela

#endif  // VELA_VALUE_BAG_H_
