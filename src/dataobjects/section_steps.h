// Helpers of the sections' Write and Read: the step macro over FailedStep
// (database/memory_file.h), whose report names the section's function and
// the step's source line, and the stop request that a long build looks at
// between stages.
#ifndef VELA_DATAOBJECTS_SECTION_STEPS_H_
#define VELA_DATAOBJECTS_SECTION_STEPS_H_

#include "database/memory_file.h"
#include "platform/sync.h"

namespace vela::section_steps {

// True when the compile's stop latch (null: no stop request) says stopped;
// once it has, it always does.
inline bool Stopped(platform::StopLatch* stop) { return stop != nullptr && stop->Check(); }

// A pause of `ms` that a stop ends early; true when stopped. Without a latch
// there is neither a pause nor a stop.
inline bool PauseOrStopped(platform::StopLatch* stop, uint32_t ms) {
  return stop != nullptr && stop->PauseOrStopped(ms);
}

}  // namespace vela::section_steps

// Returns false from the calling function, after FailedStep's report with
// the line of the step, when `expression` is false.
#define VELA_STEP(function, expression)                       \
  do {                                                        \
    if (!(expression)) return ::vela::FailedStep(function);   \
  } while (0)

#endif  // VELA_DATAOBJECTS_SECTION_STEPS_H_
