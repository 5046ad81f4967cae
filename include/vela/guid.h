// 128-bit identifiers of classes and interfaces, in the platform's standard
// 16-byte layout: a 32-bit field, two 16-bit fields and 8 bytes.
#ifndef VELA_GUID_H_
#define VELA_GUID_H_

#include <cstdint>
#include <cstring>
#include <string>

namespace vela {

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16, "a GUID is 16 bytes");

// Identifiers are compared as 16-byte values.
inline bool operator==(const Guid& a, const Guid& b) { return std::memcmp(&a, &b, sizeof(Guid)) == 0; }
inline bool operator!=(const Guid& a, const Guid& b) { return !(a == b); }

namespace detail {
constexpr uint32_t HexDigit(char c) {
  return c >= '0' && c <= '9' ? static_cast<uint32_t>(c - '0')
       : c >= 'a' && c <= 'f' ? static_cast<uint32_t>(c - 'a' + 10)
       : c >= 'A' && c <= 'F' ? static_cast<uint32_t>(c - 'A' + 10)
       : throw "not a hex digit";
}
constexpr uint32_t Hex(const char* s, int digits) {
  uint32_t v = 0;
  for (int i = 0; i < digits; ++i) v = (v << 4) | HexDigit(s[i]);
  return v;
}
}  // namespace detail

// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (braces optional) at compile time.
constexpr Guid MakeGuid(const char* s) {
  if (s[0] == '{') ++s;
  Guid g{};
  g.data1 = detail::Hex(s, 8);
  g.data2 = static_cast<uint16_t>(detail::Hex(s + 9, 4));
  g.data3 = static_cast<uint16_t>(detail::Hex(s + 14, 4));
  g.data4[0] = static_cast<uint8_t>(detail::Hex(s + 19, 2));
  g.data4[1] = static_cast<uint8_t>(detail::Hex(s + 21, 2));
  for (int i = 0; i < 6; ++i) g.data4[2 + i] = static_cast<uint8_t>(detail::Hex(s + 24 + 2 * i, 2));
  return g;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
inline std::string GuidToString(const Guid& g) {
  static const char* kHex = "0123456789ABCDEF";
  std::string s = "{";
  auto put = [&](uint32_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) s += kHex[(v >> (4 * i)) & 0xF];
  };
  put(g.data1, 8);
  s += '-';
  put(g.data2, 4);
  s += '-';
  put(g.data3, 4);
  s += '-';
  put(g.data4[0], 2);
  put(g.data4[1], 2);
  s += '-';
  for (int i = 2; i < 8; ++i) put(g.data4[i], 2);
  s += '}';
  return s;
}

}  // namespace vela

#endif  // VELA_GUID_H_
