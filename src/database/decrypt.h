// Decrypt: the cipher of enciphered databases (file code 0xFFFFFFFF).
//
// RC4, keyed afresh for every call with the database key, the keystream
// XOR-ed onto the data, so the same call enciphers and deciphers. The key is
// the UTF-16LE code units of a built-in wide string, kept enciphered in the
// library and deciphered once per process under a lock. A setting replaces
// it: VELA_DATABASE_KEY, the key bytes as hexadecimal digits (an even count,
// at least two), read at that one-time set-up; a malformed value is traced
// as a warning and the built-in key is kept.
//
// Safe to call from any thread.
#ifndef VELA_DATABASE_DECRYPT_H_
#define VELA_DATABASE_DECRYPT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vela {

// Deciphers `length` bytes of `source` into `destination` (they may be the
// same buffer) under the database key. Always true. Timed as "Decrypt".
bool Decrypt(void* destination, const void* source, uint32_t length);

// The RC4 key bytes in use (the setting's, else the built-in key's).
const std::vector<uint8_t>& DatabaseKey();

// Plain RC4 with `key`: longer keys than 256 bytes use their first 256, an
// empty key counts as the single byte 0.
void Rc4(const uint8_t* key, size_t keyLength, void* destination, const void* source,
         size_t length);

// The environment variable that supplies the database key.
inline constexpr char kDatabaseKeyVariable[] = "VELA_DATABASE_KEY";

}  // namespace vela

#endif  // VELA_DATABASE_DECRYPT_H_
