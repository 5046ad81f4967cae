// Helpers of the sections' Write and Read: a step that fails is reported
// under the section's function with the step's source line, which tells the
// steps apart, and the stop request a long build looks at between stages.
#ifndef VELA_DATAOBJECTS_SECTION_STEPS_H_
#define VELA_DATAOBJECTS_SECTION_STEPS_H_

#include <source_location>

#include "database/memory_file.h"
#include "platform/sync.h"

namespace vela::section_steps {

// Reports "MemoryFile Read/Write error" under `function` at the caller's
// line; false.
inline bool Fail(const char16_t* function, std::source_location where = std::source_location::current()) {
  MemoryFile::ReportError(function, where.line(), kReadWriteError);
  return false;
}

// True when the compile's stop latch (null: no stop request) says stopped;
// once it has, it always does.
inline bool Stopped(platform::StopLatch* stop) { return stop != nullptr && stop->Check(); }

// A pause of `ms` that a stop ends early; true when stopped. Without a latch
// there is neither a pause nor a stop.
inline bool PauseOrStopped(platform::StopLatch* stop, uint32_t ms) {
  return stop != nullptr && stop->PauseOrStopped(ms);
}

}  // namespace vela::section_steps

// Returns false from the calling function, after the report, when
// `expression` is false.
#define VELA_STEP(function, expression)                                            \
  do {                                                                             \
    if (!(expression)) return ::vela::section_steps::Fail(function);               \
  } while (0)

#endif  // VELA_DATAOBJECTS_SECTION_STEPS_H_
