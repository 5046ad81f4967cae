// Temporary: returns 0 until the implementation lands.
#include "text/city_hash.h"

namespace vela {

uint64_t CityHash64(const void*, size_t) { return 0; }

}  // namespace vela
