// Loads one input as a rules database file, as the session handler does.
// FUZZ_DATABASE_MODE chooses what the file holds:
//   0  the input itself (fuzz_database)
//   1  the file code of a saved database, then the input, so that every input
//      reaches the sections (fuzz_database_sections)
//   2  the file code of an enciphered database, then the input enciphered,
//      so that the input is the plain payload of that path
//      (fuzz_database_enciphered)
//
// A database that loads is written again, and what that writes must load
// and write to the same bytes: reader and writer agree on every section.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "database/decrypt.h"
#include "database/memory_file.h"
#include "dataobjects/configuration.h"
#include "dataobjects/indicators.h"
#include "fuzz_util.h"

#ifndef FUZZ_DATABASE_MODE
#define FUZZ_DATABASE_MODE 0
#endif

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_database: %s\n", what);
  std::abort();
}

// Loads `path`; on success writes the objects into *written (false when the
// writer refuses them).
bool LoadAndWrite(const std::string& path, bool* writes, std::vector<uint8_t>* written) {
  vela::Configuration configuration;
  vela::IndicatorsData indicators;
  vela::ConfigurationMgr manager;
  if (!manager.LoadConfigFile(vela::fuzz::WidePath(path), &configuration, &indicators)) {
    return false;
  }
  vela::MemoryFile file(vela::MemoryFile::Mode::kWrite);
  *writes = configuration.Write(&file) && indicators.Write(&file);
  if (*writes) *written = file.data();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = vela::fuzz::ScratchDir() + "/qtrw.dat";
  static const std::string again = vela::fuzz::ScratchDir() + "/again.dat";
  static const uint8_t kScrambledCode[4] = {0xFD, 0xFF, 0xFF, 0xFF};
  [[maybe_unused]] static const uint8_t kEncipheredCode[4] = {0xFF, 0xFF, 0xFF, 0xFF};

#if FUZZ_DATABASE_MODE == 0
  vela::fuzz::WriteScratchFile(path, nullptr, 0, data, size);
#elif FUZZ_DATABASE_MODE == 1
  vela::fuzz::WriteScratchFile(path, kScrambledCode, sizeof(kScrambledCode), data, size);
#else
  std::vector<uint8_t> enciphered(data, data + size);
  if (size != 0) vela::Decrypt(enciphered.data(), data, static_cast<uint32_t>(size));
  vela::fuzz::WriteScratchFile(path, kEncipheredCode, sizeof(kEncipheredCode),
                               enciphered.data(), enciphered.size());
#endif

  bool writes = false;
  std::vector<uint8_t> first;
  if (!LoadAndWrite(path, &writes, &first) || !writes) return 0;

  vela::fuzz::WriteScratchFile(again, kScrambledCode, sizeof(kScrambledCode), first.data(),
                               first.size());
  std::vector<uint8_t> second;
  if (!LoadAndWrite(again, &writes, &second)) Fail("a written database does not load");
  if (!writes) Fail("a written database loads but does not write again");
  if (first != second) Fail("a written database loads back to different bytes");
  return 0;
}
