// Loads one input as a rules database file, as the session handler does.
// FUZZ_DATABASE_PREFIX_CODE (the fuzz_database_sections target) writes the
// file code of a saved database first, so that every input reaches the
// sections instead of being refused by its first four bytes.
//
// A database that loads is also written again: what the reader accepts must
// be a state the writer can handle.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "database/memory_file.h"
#include "dataobjects/configuration.h"
#include "dataobjects/indicators.h"
#include "fuzz_util.h"

#ifndef FUZZ_DATABASE_PREFIX_CODE
#define FUZZ_DATABASE_PREFIX_CODE 0
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = vela::fuzz::ScratchDir() + "/qtrw.dat";
  static const uint8_t kScrambledCode[4] = {0xFD, 0xFF, 0xFF, 0xFF};
  vela::fuzz::WriteScratchFile(path, kScrambledCode,
                               FUZZ_DATABASE_PREFIX_CODE ? sizeof(kScrambledCode) : 0, data, size);

  vela::Configuration configuration;
  vela::IndicatorsData indicators;
  vela::ConfigurationMgr manager;
  if (!manager.LoadConfigFile(vela::fuzz::WidePath(path), &configuration, &indicators)) return 0;

  vela::MemoryFile file(vela::MemoryFile::Mode::kWrite);
  (void)configuration.Write(&file);
  (void)indicators.Write(&file);
  return 0;
}
