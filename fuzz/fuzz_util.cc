#include "fuzz_util.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vela::fuzz {

namespace {

struct Scratch {
  Scratch() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::exists("/dev/shm", ec)
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    path = (base / ("vela-fuzz-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(path, ec);
    if (ec) {
      std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), ec.message().c_str());
      std::abort();
    }
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

}  // namespace

const std::string& ScratchDir() {
  static Scratch scratch;
  return scratch.path;
}

void WriteScratchFile(const std::string& path, const uint8_t* prefix, size_t prefixSize,
                      const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f != nullptr;
  if (ok && prefixSize != 0) ok = std::fwrite(prefix, 1, prefixSize, f) == prefixSize;
  if (ok && size != 0) ok = std::fwrite(data, 1, size, f) == size;
  if (f != nullptr && std::fclose(f) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

std::u16string WidePath(const std::string& path) {
  return std::u16string(path.begin(), path.end());
}

}  // namespace vela::fuzz
