// Helpers shared by the fuzz targets: a scratch folder of the process for
// the files a target must hand to code that reads from disk.
#ifndef VELA_FUZZ_FUZZ_UTIL_H_
#define VELA_FUZZ_FUZZ_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace vela::fuzz {

// A folder of this process, made on first use (in /dev/shm when it exists,
// so that no iteration waits on a disk), removed when the process ends.
const std::string& ScratchDir();

// Writes prefix[0, prefixSize) then data[0, size) to `path` (truncated);
// aborts when the file cannot be written, since a fuzz run on a missing file
// would test nothing.
void WriteScratchFile(const std::string& path, const uint8_t* prefix, size_t prefixSize,
                      const uint8_t* data, size_t size);

// The UTF-16 form of an ASCII path.
std::u16string WidePath(const std::string& path);

}  // namespace vela::fuzz

#endif  // VELA_FUZZ_FUZZ_UTIL_H_
