// The built-in key material of Decrypt, kept enciphered. Internal to the
// database layer.
//
// kKeyTable holds zero-terminated UTF-16LE strings; the database key is the
// one that starts at the 32-bit little-endian byte offset stored at
// kKeyOffsetPosition of kKeyOffsetBlock. Both blocks are enciphered, each on
// its own, with RC4 under kSealKey.
#ifndef VELA_DATABASE_KEY_MATERIAL_H_
#define VELA_DATABASE_KEY_MATERIAL_H_

#include <cstddef>
#include <cstdint>

namespace vela::key_material {

inline constexpr size_t kSealKeySize = 16;
inline constexpr size_t kKeyTableSize = 4176;
inline constexpr size_t kKeyOffsetBlockSize = 880;
inline constexpr size_t kKeyOffsetPosition = 0x128;

extern const uint8_t kSealKey[kSealKeySize];
// Enciphered; deciphered in place, once, by Decrypt's key set-up.
extern uint8_t kKeyTable[kKeyTableSize];
extern uint8_t kKeyOffsetBlock[kKeyOffsetBlockSize];

}  // namespace vela::key_material

#endif  // VELA_DATABASE_KEY_MATERIAL_H_
