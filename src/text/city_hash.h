// CityHash64, version 1.1, without seed: the 64-bit hash of every hashed key
// in the rules database. Hashes exactly the bytes given (no terminator); the
// hash of zero bytes is 0x9AE16A3B2F90404F. Pure function, any thread.
#ifndef VELA_TEXT_CITY_HASH_H_
#define VELA_TEXT_CITY_HASH_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vela {

uint64_t CityHash64(const void* data, size_t length);

inline uint64_t CityHash64(std::string_view bytes) {
  return CityHash64(bytes.data(), bytes.size());
}

}  // namespace vela

#endif  // VELA_TEXT_CITY_HASH_H_
