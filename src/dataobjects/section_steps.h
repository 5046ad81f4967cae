// Helpers of the sections' Write and Read: a step that fails is reported
// under the section's function with the step's source line, which tells the
// steps apart, and the stop request a long build looks at between stages.
#ifndef VELA_DATAOBJECTS_SECTION_STEPS_H_
#define VELA_DATAOBJECTS_SECTION_STEPS_H_

#include <cstdint>

#include "database/memory_file.h"
#include "platform/sync.h"

namespace vela::section_steps {

// Reports "MemoryFile Read/Write error" under `function` at `line`; false.
inline bool Fail(const char16_t* function, int line) {
  MemoryFile::ReportError(function, static_cast<uint32_t>(line), kReadWriteError);
  return false;
}

// True when `stopEvent` (may be null) is signalled.
inline bool Stopped(platform::Event* stopEvent) {
  return stopEvent != nullptr && stopEvent->IsSignalled();
}

}  // namespace vela::section_steps

// Returns false from the calling function, after the report, when
// `expression` is false.
#define VELA_STEP(function, expression)                                            \
  do {                                                                             \
    if (!(expression)) return ::vela::section_steps::Fail(function, __LINE__);     \
  } while (0)

#endif  // VELA_DATAOBJECTS_SECTION_STEPS_H_
