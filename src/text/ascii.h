// Fast paths for the ASCII texts that make up nearly every rule source: each
// function converts the leading run of ASCII (1 to 0x7F) of its input, many
// units at a time where the processor allows, and says how far it got, so
// that the caller converts the rest (if any) the general way.
//
// Each has a plain twin ("...Scalar") that takes one unit at a time and
// gives the same result on every input; the twins say what the fast paths
// mean, and the tests hold the two to each other.
//
// Pure functions, any thread. `out` must have room for `count` units; the
// prefix functions may also write out[returned, count), which is then left
// in an unspecified state.
#ifndef VELA_TEXT_ASCII_H_
#define VELA_TEXT_ASCII_H_

#include <cstddef>

namespace vela {

// Copies in[0, count) to out as bytes up to the first unit that is 0 or above
// 0x7F; returns the number copied. `fold` lowers A-Z on the way.
size_t NarrowAsciiPrefix(const char16_t* in, size_t count, char* out, bool fold);

// Copies in[0, count) to out as units up to the first byte that is 0 or above
// 0x7F (or, with `stopAtEscapes`, "%" or "&"); returns the number copied.
size_t WidenAsciiPrefix(const char* in, size_t count, char16_t* out, bool stopAtEscapes);
// WidenAsciiPrefix that also copies the prefix to `folded` as bytes with
// A-Z lowered, in the same pass: a text wanted both as units and as its
// lower-cased bytes. `folded` must have room for `count` bytes, and may be
// written beyond the returned length as `out` may.
size_t WidenFoldAsciiPrefix(const char* in, size_t count, char16_t* out, char* folded,
                            bool stopAtEscapes = false);

// Whether units[0, count) equal bytes[0, count) one for one (each byte read
// as a unit from 0 to 0xFF).
bool EqualsAsciiBytes(const char16_t* units, const char* bytes, size_t count);

// Copies in[0, count) to out with A-Z lowered; every other byte as it is.
void LowerAsciiCopy(const char* in, size_t count, char* out);

// The plain twins, one unit or byte at a time.
size_t NarrowAsciiPrefixScalar(const char16_t* in, size_t count, char* out, bool fold);
size_t WidenAsciiPrefixScalar(const char* in, size_t count, char16_t* out, bool stopAtEscapes);
size_t WidenFoldAsciiPrefixScalar(const char* in, size_t count, char16_t* out, char* folded,
                                  bool stopAtEscapes = false);
bool EqualsAsciiBytesScalar(const char16_t* units, const char* bytes, size_t count);
void LowerAsciiCopyScalar(const char* in, size_t count, char* out);

}  // namespace vela

#endif  // VELA_TEXT_ASCII_H_
